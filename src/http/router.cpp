/*
 * Finds a request's route in one pass over the table, where order matters: an earlier prefix route
 * hides a later exact one of the same method.
 */
#include "http/router.hpp"

#include <algorithm>

namespace tarvelin::http {

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch result;
    std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& route : routes_) {
        bool path_matches = route.prefix ? path.starts_with(route.path) : path == route.path;
        if (!path_matches) continue;
        if (route.method == wanted) {
            // Points into routes_, so a later add() can leave it dangling.
            result.route = &route;
            // With prefix "/files/", the path "/files/a/b" leaves "a/b".
            if (route.prefix) result.rest = std::string(path.substr(route.path.size()));
            return result;
        }
        if (std::find(result.allowed.begin(), result.allowed.end(), route.method) ==
            result.allowed.end()) {
            result.allowed.push_back(route.method);
        }
    }
    return result;
}

}  // namespace tarvelin::http
