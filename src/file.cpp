#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"

namespace {

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the second byte of a sequence is allowed after its lead byte (this
// excludes overlong forms, surrogates and code points above U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

std::optional<std::string> decode_utf8(std::string_view bytes, bool at_end) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = sequence_length(lead);
    if (length == 0) return std::nullopt;
    size_t available = std::min(length, bytes.size() - i);
    for (size_t k = 1; k < available; ++k) {
      auto byte = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? second_byte_ok(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
      if (!ok) return std::nullopt;
    }
    if (available < length) {
      // A character cut off by the read limit is left out, not refused.
      if (at_end) return std::nullopt;
      return std::string(bytes.substr(0, i));
    }
    i += length;
  }
  return std::string(bytes);
}

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, bool at_end) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3);  // the worst case: every unit a three-byte character
  auto unit_at = [&](size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<uint32_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) {
        if (at_end) return std::nullopt;
        return out;  // a pair cut off by the read limit
      }
      uint32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 4;
      continue;
    }
    append_utf8(out, unit);
    i += 2;
  }
  if (i < bytes.size() && at_end) return std::nullopt;  // an odd byte left over
  return out;
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Directory: return "directory";
    case SkipReason::Empty: return "empty";
    case SkipReason::Binary: return "binary";
  }
  return "binary";
}

RecordFailure io_failure(int code) { return RecordFailure{RecordFailure::Unreadable{io_kind_from_errno(code)}}; }

std::optional<std::string> decode_file_bytes(std::string_view bytes, bool at_end) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3), at_end);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true, at_end);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false, at_end);
  return decode_utf8(bytes, at_end);
}

FileRead read_file_record_blocking(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return io_failure(errno);
  if (S_ISDIR(status.st_mode)) return SkipReason::Directory;

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(errno);

  std::string bytes;
  bytes.resize(std::min<uint64_t>(static_cast<uint64_t>(std::max<off_t>(status.st_size, 0)), kFileReadLimit));
  if (bytes.empty()) bytes.resize(8192);  // a size of 0 may still hide content (pipes, /proc)
  size_t filled = 0;
  while (filled < kFileReadLimit) {
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kFileReadLimit));
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return io_failure(code);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);

  uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
  std::optional<std::string> text = decode_file_bytes(bytes, size <= kFileReadLimit);
  bytes = std::string();  // the raw bytes go as soon as they are decoded
  if (!text) return SkipReason::Binary;
  if (text->empty()) return SkipReason::Empty;
  if (text->find('\0') != std::string::npos) return SkipReason::Binary;
  bool cut = cut_chars(*text, kRecordCharLimit);
  return FileContent{std::move(*text), size > kFileReadLimit || cut};
}
