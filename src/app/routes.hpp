#pragma once

#include "app/settings.hpp"
#include "http/router.hpp"
#include "media/engine.hpp"
#include "protection/password_store.hpp"

namespace tarvelin::app {

// The static mount and the service's routes, in the order they are matched.
http::Router make_router(const Settings& settings, const protection::PasswordStore& store,
                         media::MediaEngine& media);

}  // namespace tarvelin::app
