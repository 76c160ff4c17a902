#pragma once

namespace tarvelin::http {

// Marks the calling thread as the one running the event loop, for as long as it runs it.
// Blocking file work checks on_event_loop() and refuses to run there.
void mark_event_loop(bool running);
bool on_event_loop();

}  // namespace tarvelin::http
