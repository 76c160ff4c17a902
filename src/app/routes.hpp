#pragma once

#include "app/settings.hpp"
#include "http/router.hpp"
#include "protection/password_store.hpp"
#include "search/index.hpp"
#include "search/route.hpp"

namespace tarvelin::app {

// The static mount and the service's routes, in the order they are matched.
http::Router make_router(const Settings& settings, const protection::PasswordStore& store,
                         search::Index& search, search::RateLimit& search_rate);

}  // namespace tarvelin::app
