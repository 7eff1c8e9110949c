#pragma once
// Small helpers shared by the emulator's parts: randomness, time, hashing,
// encodings and whole-file persistence.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace emulator {

std::string RandomHex(std::size_t bytes);                  // 2*bytes lowercase hex digits
std::string RandomName(std::size_t length);                // lowercase letters and digits
std::string Sha256Hex(std::string_view data);
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// 2016-11-03T10:11:12.123Z, UTC.
std::string IsoMillis(std::chrono::system_clock::time_point t);
long long UnixSeconds();
// The system's words for an errno value; unlike strerror, safe while other threads ask too.
std::string ErrnoText(int error);

std::string Base64Decode(std::string_view in, bool* ok);
std::string PercentDecode(std::string_view in, bool plus_is_space);
// Value of `name` in an x-www-form-urlencoded query; `found` tells whether it was present.
std::string QueryValue(std::string_view query, std::string_view name, bool* found = nullptr);

std::string ReadWholeFile(const std::string& path, bool* ok = nullptr);
// Writes through a temporary file and a rename, so a crash never leaves half a file.
// `sync`: flushed to the disk before it replaces the old file (state that must
// survive a crash); without it the write is cheap enough for every request.
bool WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644, bool sync = true);

std::string Lower(std::string_view s);
// JSON text that never throws on bytes that are not UTF-8.
std::string Dump(const nlohmann::json& j);
std::string Dump(const nlohmann::ordered_json& j);

}  // namespace emulator
