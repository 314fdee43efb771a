// The records of the archive stream and their BSON forms. Keys are written in
// declaration order; fields marked "left out when zero" are not written while
// they hold zero. Decoding ignores keys a record does not know and leaves
// missing ones at zero.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace common::archive {

// The bytes 6D E2 99 81 at the start of every archive.
constexpr uint32_t archiveMagicNumber = 0x8199E26D;
constexpr std::string_view archiveFormatVersion = "0.1";

// The prelude's first document.
struct Header {
  int32_t ConcurrentCollections = 0;  // "concurrent_collections", int32, left out when 0
  std::string FormatVersion;          // "version"
  std::string ServerVersion;          // "server_version"
  std::string ToolVersion;            // "tool_version"
  bool operator==(const Header&) const = default;
};

// One prelude entry per namespace of the dump.
struct CollectionMetadata {
  std::string Database;    // "db", empty for the oplog
  std::string Collection;  // "collection"
  std::string Metadata;    // "metadata": the whole metadata file text, or empty
  int32_t Size = 0;        // "size", int32
  bool operator==(const CollectionMetadata&) const = default;
};

// The header of a namespace block. (The end-block flag cannot be called EOF
// in C++, where that name is a macro.)
struct NamespaceHeader {
  std::string Database;    // "db"
  std::string Collection;  // "collection"
  bool Eof = false;        // "EOF", boolean, left out when false
  int64_t CRC = 0;         // "CRC", int64, left out when 0
  bool operator==(const NamespaceHeader&) const = default;
};

std::expected<std::string, base::Error> Encode(const Header& h);
std::expected<std::string, base::Error> Encode(const CollectionMetadata& m);
std::expected<std::string, base::Error> Encode(const NamespaceHeader& h);

std::expected<Header, base::Error> DecodeHeader(std::string_view doc);
std::expected<CollectionMetadata, base::Error> DecodeCollectionMetadata(std::string_view doc);
std::expected<NamespaceHeader, base::Error> DecodeNamespaceHeader(std::string_view doc);

}  // namespace common::archive
