#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tarvelin::uploads {

// Lines (without line breaks of their own) that say more about a failure than its message, for the
// log: the exception's type, its message, the error code of a system error and the paths of a
// file-system error, and the same for each exception nested inside it.
std::vector<std::string> diagnostic_detail(const std::exception& error);

}  // namespace tarvelin::uploads
