#include "library/paths.hpp"

#include <stdexcept>

namespace tarvelin::library {

fs::path resolve_path(const fs::path&) { throw std::logic_error("not implemented yet"); }
fs::path safe_join(const fs::path&, std::string_view) { throw std::logic_error("not implemented yet"); }
bool path_is_relative_to(const fs::path&, const fs::path&) { throw std::logic_error("not implemented yet"); }
std::string path_relative_to(const fs::path&, const fs::path&) { throw std::logic_error("not implemented yet"); }

}  // namespace tarvelin::library
