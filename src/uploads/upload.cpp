#include "uploads/upload.hpp"

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/repeated_warnings.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "http/spool.hpp"
#include "library/formats.hpp"
#include "library/media_access.hpp"
#include "library/paths.hpp"
#include "protection/rules.hpp"
#include "uploads/store_upload.hpp"
#include "uploads/upload_rules.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>

#include <exception>
#include <stdexcept>
#include <system_error>

namespace tarvelin::uploads {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

http::Reply refusal(std::string message) {
    json::object body;
    body["success"] = false;
    body["message"] = std::move(message);
    return http::Reply::json(body);
}

asio::awaitable<http::Reply> decide(asio::thread_pool& pool, access::Gate& gate,
                                    http::Request& request, std::size_t max_depth,
                                    LibraryChanges& changes) {
    const library::MediaRoot& root = gate.root();
    const std::string target_dir(request.form_field("target_dir").value_or(""));
    // Without a file part the layer refuses the request; an absent one reads as no file chosen.
    const std::string client_name = request.file ? request.file->filename : std::string();
    logger().info("开始处理上传请求 - 目标目录: {}, 文件名: {}", log_cut(target_dir),
                  log_cut(client_name));
    try {
        // Resolved once, beneath the held root; the directories are created and the file is
        // linked relative to what was resolved, and protection is decided on its identity.
        const library::HeldDirectory held =
            co_await run_blocking(pool, [&] { return gate.directory(access::Report::answer); });
        const fs::path& target = held.place.resolved;
        if (!held.allowed) {
            warn_from(request.client_address, "加密目录上传权限拒绝: {}", log_cut(target_dir));
            co_return refusal("无权访问该目录，请先验证密码");
        }

        const NameCheck checked = check_upload_name(client_name);
        if (checked.refusal) co_return refusal(*checked.refusal);
        const std::string& name = checked.name;
        const std::string& extension = checked.extension;
        check_name_bytes(name);
        check_created_depth(root, held, max_depth);
        // Failures name the folder as the client knows it, never by its place on the server.
        const std::string shown = library::path_relative_to(target, root.path());

        // The layer couldn't write the upload down as it arrived (a full disk, say): there is
        // nothing whole to store, so nothing is created.
        if (request.file->write_error) {
            throw std::runtime_error("保存文件失败: " + *request.file->write_error);
        }

        const UniqueFd dirfd = co_await run_blocking(pool, [&] {
            try {
                return library::create_held_directory(held.place);
            } catch (const std::system_error& error) {
                throw std::runtime_error(os_error_text(error.code().value(), shown));
            }
        });
        logger().info("上传目录已确认: {}", log_cut(target));

        const http::UploadedFile& file = *request.file;
        const Spool spool{file.fd.get(), file.spool_path.empty(), file.size};
        std::optional<StoredUpload> stored;
        try {
            stored = co_await run_blocking(pool, [&] {
                StoredUpload done = store_upload(shown, dirfd.get(), name, spool);
                changes.added(target / done.name);
                return done;
            });
        } catch (const StoreError& error) {
            log_removed(error, target);
            throw std::runtime_error(std::string("保存文件失败: ") + error.what());
        }

        if (stored->written != stored->size_on_disk) {
            logger().warn("文件大小不一致 - 预期: {}, 实际: {}", stored->written,
                          stored->size_on_disk);
        }
        const std::string_view kind = kind_word(extension);
        logger().info("文件上传成功: {} ({}, {} bytes)", log_cut(target / stored->name), kind,
                      stored->size_on_disk);

        json::object body;
        body["success"] = true;
        body["message"] = std::string(kind) + "文件 " + stored->name + " 上传成功";
        body["filename"] = stored->name;
        body["path"] = target_dir;
        body["size"] = stored->size_on_disk;
        co_return http::Reply::json(body);
    } catch (const std::exception& error) {
        log_upload_failure(error, request.client_address);
        co_return refusal(std::string("上传失败: ") + error.what());
    }
}

}  // namespace

asio::awaitable<http::Reply> upload_media(asio::thread_pool& pool, access::Gate& gate,
                                          http::Request& request, std::size_t max_depth,
                                          LibraryChanges& changes) {
    std::optional<http::Reply> reply;
    std::exception_ptr escaped;
    try {
        reply = co_await decide(pool, gate, request, max_depth, changes);
    } catch (...) {
        escaped = std::current_exception();
    }
    // The spool is released whatever the outcome; freeing a large one takes the disk a while.
    if (request.file) {
        try {
            co_await run_blocking(pool, [&] {
                http::discard_spool(*request.file);
                return true;
            });
        } catch (const std::exception& error) {
            logger().error("关闭文件句柄失败: {}", log_cut(error.what()));
        }
    }
    if (escaped) std::rethrow_exception(escaped);
    co_return std::move(*reply);
}

bool upload_refused_early(access::Gate& gate, std::string_view client_name, std::size_t max_depth) {
    const library::MediaRoot& root = gate.root();
    // Without the target yet, the refusal could still be a different one.
    if (!gate.declared_field_present()) return false;
    try {
        const library::HeldDirectory held = gate.directory(access::Report::quiet);
        if (!held.allowed) return true;
        const std::string name = last_component(client_name);
        if (name.empty() || !library::is_supported(library::extension_of(name))) return true;
        check_name_bytes(name);
        check_created_depth(root, held, max_depth);
        return false;
    } catch (const std::exception&) {
        return true;  // the handler meets the same failure and reports it
    }
}

}  // namespace tarvelin::uploads
