#pragma once

#include "app/settings.hpp"
#include "http/router.hpp"
#include "library/media_root.hpp"

#include <boost/asio/thread_pool.hpp>
#include "protection/password_store.hpp"

namespace tarvelin::app {

// The static mount and the service's routes, in the order they are matched.
// `root` is the held media root every route resolves client paths beneath; `workers` is the
// pool that blocking file work runs on.
http::Router make_router(const Settings& settings, const protection::PasswordStore& store,
                         const library::MediaRoot& root, boost::asio::thread_pool& workers);

}  // namespace tarvelin::app
