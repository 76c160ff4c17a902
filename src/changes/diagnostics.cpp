/*
 * Renders an exception as indented log lines, following the chain of nested exceptions by
 * recursion. The text gathers in one string that the calls share, and the depth sets the indent.
 */
#include "changes/diagnostics.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace tarvelin::changes {
namespace {

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
// the raw type name is used.
std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : type.name();
}

// Depth 0 indents by two spaces and depth 1 by four. The reference keeps the dynamic type, which
// typeid and the casts below rely on.
void describe(const std::exception& error, std::string& out, int depth) {
    const std::string indent(2 * static_cast<std::size_t>(depth + 1), ' ');
    if (!out.empty()) out += '\n';
    out += indent + "exception type: " + type_name(typeid(error));
    out += '\n' + indent + "what(): " + error.what();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& code = system->code();
        out += '\n' + indent + "error code: " + code.category().name() + ":" +
               std::to_string(code.value()) + " (" + code.message() + ")";
    }
    // A filesystem_error is also a system_error, so it gets its error code above and its paths
    // here.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        if (!file->path1().empty()) out += '\n' + indent + "path1: " + file->path1().string();
        if (!file->path2().empty()) out += '\n' + indent + "path2: " + file->path2().string();
    }
    // Rethrowing is how the nested exception is reached. The call does nothing when the type
    // doesn't derive from std::nested_exception, which ends the recursion.
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        describe(nested, out, depth + 1);
    } catch (...) {
        out += '\n' + indent + "  nested exception of unknown type";
    }
}

}  // namespace

std::string diagnostic_detail(const std::exception& error) {
    std::string out;
    describe(error, out, 0);
    return out;
}

}  // namespace tarvelin::changes
