#pragma once

// The access phase: the one road from a client's text to a place beneath the media root.
//
// A route declares in the route table what its request names (http::Access: the path after its
// prefix, a query or form field, an upload's field, its own protocol's name, or nothing) and
// what it needs of it. The phase hands the handler a Gate made from that declaration; passing
// through the gate decodes the declared text once, resolves it beneath the held root into held
// descriptors, takes one reading of the password file, decides the locked folder by identity,
// writes the log lines the routes write, and returns the authorised place. Nothing else in the
// server makes a descriptor beneath the root.
//
// Every method but media_file_if_cached blocks on the disk: call them on a pool (run_blocking);
// on the event loop they throw std::logic_error.

#include "access/keys.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "library/held_directory.hpp"
#include "library/media_root.hpp"
#include "library/opened_media.hpp"
#include "protection/password_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin::access {

// A directory a client named, resolved, held and decided.
using Place = library::HeldDirectory;

// How a directory's refusals are told. Path refusals always throw (logged unless quiet).
enum class Report {
    refuse,  // the decision is logged; a locked folder throws 403 "需要密码访问"
    // The decision is logged (a listing, Need::list, decides silently) and a locked folder
    // comes back with `allowed` false, for the route to answer in its own form.
    answer,
    quiet,  // nothing is logged; a locked folder comes back with `allowed` false (a check made
            // ahead of the handler that will log)
};

class Gate {
  public:
    Gate(const library::MediaRoot& root, const protection::PasswordStore& store,
         const http::Access& declared, const http::Request& request);

    // Target::path: the media file the path after the route's prefix names, as
    // GET /api/media/{path} finds it: percent-decoded once more and resolved by safe_join's
    // rules beneath the held root; the folder holding it must be open to the request (logged as
    // the access check logs); it must be an existing regular file (a link counts as what it
    // points to) with a supported extension. Throws, in this order:
    //   http::HttpError 403 "无效路径（越权访问）" / "Invalid path"  (path refusal, ERROR logged)
    //   http::HttpError 403 "需要密码访问"                           (WARNING logged)
    //   library::MediaLookupError 404 / 400
    //   std::exception for anything else (the file can't be examined or opened)
    library::OpenedMedia media_file();
    // The same file looked up on the event loop, only when the answer needs no disk and nothing
    // could be refused or logged: the path is plain (no escapes, no ".", ".." or empty names,
    // no links on the way), every step below the root comes from the kernel's caches (openat2
    // with RESOLVE_CACHED), no folder is locked at all, and the file is a regular one with a
    // supported extension. Its descriptor is O_PATH and `directory` is closed. Otherwise none,
    // and the caller takes media_file() on a pool.
    std::optional<library::OpenedMedia> media_file_if_cached();

    // Target::query, form or upload: the directory the declared field names (trimmed; missing
    // or empty names the root). A path refusal throws as safe_join does (logged unless quiet).
    Place directory(Report report = Report::refuse);
    // Whether the request carries the declared field at all.
    bool declared_field_present() const;
    // Target::own: the directory `text` names, by the same rules.
    Place directory_named(std::string_view text, Report report = Report::refuse);

    // Target::walk: the locked folders on one reading of the password file, for a route that
    // marks or filters what it shows.
    Keys keys();

    const library::MediaRoot& root() const { return root_; }

    // Whether the handler went through the gate (the phase checks it after the handler).
    bool asked() const { return asked_; }

  private:
    void ask(http::Access::Target target);
    Place decide_directory(std::string_view text, Report report);

    const library::MediaRoot& root_;
    const protection::PasswordStore& store_;
    const http::Access& declared_;
    const http::Request& request_;
    bool asked_ = false;
};

// A directory the service itself recorded (an upload's target, read back from its record),
// resolved by the same rules and with its governing key found, but no request to decide for:
// the caller compares the key with what it recorded. Never for a client's text. Blocking.
Place recorded_directory(const library::MediaRoot& root, const protection::PasswordStore& store,
                         std::string_view text);

// The names of the service's own folders beneath the media root (upload parts, spool files):
// never a target, never shown.
bool is_service_folder(std::string_view name);

}  // namespace tarvelin::access
