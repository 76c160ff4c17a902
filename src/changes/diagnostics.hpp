#pragma once

#include <exception>
#include <string>

namespace tarvelin::changes {

// Lines that say more about a failure than its message, for the log: the exception's type,
// its message, the error code of a system error and the paths of a file-system error, and the
// same for each exception nested inside it.
std::string diagnostic_detail(const std::exception& error);

}  // namespace tarvelin::changes
