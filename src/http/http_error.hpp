#pragma once

#include <stdexcept>
#include <string>

namespace tarvelin::http {

// A refusal raised by a handler (or a rule it calls). The session renders every HttpError the
// same way: {"detail": detail} with this status.
class HttpError : public std::runtime_error {
  public:
    HttpError(unsigned status, std::string detail)
        : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}

    unsigned status() const { return status_; }
    const std::string& detail() const { return detail_; }

  private:
    unsigned status_;
    std::string detail_;
};

}  // namespace tarvelin::http
