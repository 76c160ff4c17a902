#pragma once

#include "app/settings.hpp"
#include "common/library_changes.hpp"
#include "http/router.hpp"
#include "library/media_root.hpp"
#include "media/engine.hpp"
#include "protection/password_store.hpp"
#include "search/index.hpp"
#include "search/route.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tarvelin::app {

// What the handlers reach. Everything named here outlives the router; a part that needs more
// (a job pool, an index) adds a member and sets it where the Service builds its parts.
struct RouteContext {
    const Settings& settings;
    const protection::PasswordStore& store;
    boost::asio::thread_pool& workers;
    media::MediaEngine& media;  // the media workers and the cache directory
    search::Index& search;
    search::RateLimit& search_rate;
    // The held media root: every client path is resolved beneath it (library/media_access.hpp).
    const library::MediaRoot& media_root;
    // Told of every change the service makes to the library (the search index listens).
    LibraryChanges& library_changes;
};

// The static mount and the service's routes, in the order they are matched.
http::Router make_router(const RouteContext& context);

}  // namespace tarvelin::app
