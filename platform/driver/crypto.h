// Hashing for authentication, from the system's cryptography library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace driver::crypto {

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::expected<std::string, base::Error> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations);
std::expected<std::string, base::Error> RandomBytes(size_t n);

}  // namespace driver::crypto
