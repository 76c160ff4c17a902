/*
 * Logs an exception that escaped a coroutine: a null pointer means a normal end, anything else is
 * rethrown here to get at its message.
 */
#include "http/spawn.hpp"

#include "common/log.hpp"

#include <exception>

namespace tarvelin::http {

void LogEscape::operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& escaped) {
        logger().error("Unhandled error in {}: {}", what, escaped.what());
    } catch (...) {
        logger().error("Unhandled error in {}: unknown exception", what);
    }
}

}  // namespace tarvelin::http
