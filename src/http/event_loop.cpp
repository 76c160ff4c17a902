/*
 * Keeps one flag per thread, false until that thread marks itself, so no locking is needed.
 */
#include "http/event_loop.hpp"

namespace tarvelin::http {
namespace {

thread_local bool running_loop = false;

}  // namespace

void mark_event_loop(bool running) {
    running_loop = running;
}

bool on_event_loop() {
    return running_loop;
}

}  // namespace tarvelin::http
