#pragma once

#include "access/gate.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

#include <filesystem>

namespace tarvelin::media::playback {

// GET /api/download/{path}: any supported file, whole, for the browser's download manager:
// 200 with Content-Length, Accept-Ranges and "Content-Disposition: attachment", or one range
// of it (206) when a download resumes. Path rules and folder protection as GET /api/media/.
// Blocking: run it on a pool.
http::Reply download_media(access::Gate& gate, const http::Request& request);

// attachment; filename="{enc}"; filename*=UTF-8''{enc}
std::string attachment_disposition(std::string_view name);

}  // namespace tarvelin::media::playback
