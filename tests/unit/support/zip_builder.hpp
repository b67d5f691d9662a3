#pragma once
// Builds ZIP archives byte by byte, so tests can hand the unpacker exactly
// the entries an attacker would: any name, stored data, Unix modes and
// symbolic-link entries, the encryption flag.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/crc.hpp>

namespace vqtest {

class ZipBuilder {
 public:
  // mode: Unix mode bits stored in the external attributes (0: none).
  ZipBuilder& add(std::string name, std::string data, std::uint32_t mode = 0, bool encrypted = false) {
    entries_.push_back({std::move(name), std::move(data), mode, encrypted, false});
    return *this;
  }
  // An entry whose name is flagged as UTF-8 (general purpose bit 11); other
  // names are CP437 to a reader.
  ZipBuilder& add_utf8(std::string name, std::string data) {
    entries_.push_back({std::move(name), std::move(data), 0, false, true});
    return *this;
  }
  ZipBuilder& symlink(std::string name, std::string target) { return add(std::move(name), std::move(target), 0120777); }

  std::string bytes() const {
    std::string out, central;
    for (const auto& e : entries_) {
      boost::crc_32_type crc;
      crc.process_bytes(e.data.data(), e.data.size());
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      const std::uint16_t flags = static_cast<std::uint16_t>((e.encrypted ? 1 : 0) | (e.utf8 ? 0x800 : 0));
      out += u32(0x04034b50) + u16(20) + u16(flags) + u16(0) + u16(0) + u16(0x21) + u32(crc.checksum()) +
             u32(size(e)) + u32(size(e)) + u16(static_cast<std::uint16_t>(e.name.size())) + u16(0) + e.name + e.data;
      central += u32(0x02014b50) + u16(0x0314) + u16(20) + u16(flags) + u16(0) + u16(0) + u16(0x21) +
                 u32(crc.checksum()) + u32(size(e)) + u32(size(e)) + u16(static_cast<std::uint16_t>(e.name.size())) +
                 u16(0) + u16(0) + u16(0) + u16(0) + u32(e.mode << 16) + u32(offset) + e.name;
    }
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    const auto n = static_cast<std::uint16_t>(entries_.size());
    out += central;
    out += u32(0x06054b50) + u16(0) + u16(0) + u16(n) + u16(n) + u32(static_cast<std::uint32_t>(central.size())) +
           u32(cd_offset) + u16(0);
    return out;
  }

 private:
  struct Entry {
    std::string name, data;
    std::uint32_t mode;
    bool encrypted;
    bool utf8;
  };
  static std::uint32_t size(const Entry& e) { return static_cast<std::uint32_t>(e.data.size()); }
  static std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
  static std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16)); }
  std::vector<Entry> entries_;
};

}  // namespace vqtest
