/*
 * Turns a caught exception into indented text lines for the log. One recursive function describes
 * an exception, then rethrows the one nested inside it to reach the next level, appending to a
 * single list from the outermost failure to the innermost.
 */
#include "uploads/diagnostics.hpp"

#include "common/log.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace tarvelin::uploads {
namespace {

std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangler allocates with malloc, so std::free releases the buffer. When it fails, the
    // mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : type.name();
}

void describe(const std::exception& error, std::vector<std::string>& out, int depth) {
    // Depth 0 indents by two spaces and depth 1 by four, which sets a cause below its wrapper.
    const std::string indent(2 * static_cast<std::size_t>(depth + 1), ' ');
    out.push_back(indent + "exception type: " + type_name(typeid(error)));
    out.push_back(indent + "what(): " + log_cut(error.what()));
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& code = system->code();
        out.push_back(indent + "error code: " + code.category().name() + ":" +
                      std::to_string(code.value()) + " (" + code.message() + ")");
    }
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        if (!file->path1().empty()) out.push_back(indent + "path1: " + log_cut(file->path1()));
        if (!file->path2().empty()) out.push_back(indent + "path2: " + log_cut(file->path2()));
    }
    try {
        // Returns quietly when nothing is nested, and that ends the recursion.
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        describe(nested, out, depth + 1);
    } catch (...) {
        out.push_back(indent + "  nested exception of unknown type");
    }
}

}  // namespace

std::vector<std::string> diagnostic_detail(const std::exception& error) {
    std::vector<std::string> out;
    describe(error, out, 0);
    return out;
}

}  // namespace tarvelin::uploads
