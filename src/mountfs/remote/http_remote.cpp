/*
 * Turns file operations on a remote console into HTTP requests and reduces each answer to a
 * RemoteResult. Listings and reads are GETs, folder creation is a small JSON POST, uploads are
 * multipart forms, and touch, rm and mv travel as shell text posted to one exec endpoint. Requests
 * leave through perform, which adds interruption and reports a service that does not answer;
 * ClassifyAnswer then judges the HTTP status, and for shell commands CommandOutcome also judges
 * what they printed. Nothing is retried here: a 401 goes back as kNotAuthorized, on which
 * FS::WithToken renews the token and calls again. The only state shared between calls that changes
 * here is the process-wide stall limit, kept in an atomic.
 */
#include "mountfs/remote/http_remote.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>

#include "frontend/log.h"
#include "mountfs/base/interrupt.h"

namespace mountfs {

namespace {

// Gives each upload's form a random file name. The generator is one per thread, so concurrent
// uploads share no state and need no lock.
std::string uniqueStagingName() {
  // The form's file name only: nothing is written to disk.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = "/tmp/vk_";
  // sizeof counts the terminating NUL, so 37 - 1 = 36 characters can be drawn and the NUL never
  // is.
  for (int i = 0; i < 10; ++i) name += digits[rng() % (sizeof(digits) - 1)];
  return name;
}

// Logs failures only. The public calls log at their own level, so a caller need not log the same
// failure again.
void logFailure(std::string_view what, const RemoteResult& result) {
  if (!result.ok()) logging::Error(std::string(what) + " " + result.detail);
}

// Atomic because requests on several threads read it while a test may change it; a new value
// applies to requests built afterwards.
std::atomic<long long> stall_ms{std::chrono::milliseconds(kRemoteStallLimit).count()};

}  // namespace

std::chrono::milliseconds RemoteStallLimit() { return std::chrono::milliseconds(stall_ms.load()); }
void SetRemoteStallLimitForTesting(std::chrono::milliseconds limit) { stall_ms = limit.count(); }

// The one way out to the network. The callback fires only for timeouts up to the response headers,
// when the service gave no sign of life; a refused connection, an error status or a body that
// stalls later does not trigger it. The response is returned unchanged either way.
net::Response HttpRemote::perform(net::Request&& request) const {
  // Set before the request starts, so that a caller's interrupt can end it; ClassifyAnswer then
  // reports kInterrupted, which becomes EINTR rather than EIO.
  request.cancelled = InterruptCheck();
  net::Response response = net::Perform(request);
  const bool unanswered = response.failure == net::FailureKind::ConnectTimeout ||
                          response.failure == net::FailureKind::TlsHandshakeTimeout ||
                          response.failure == net::FailureKind::HeadersTimeout;
  if (unanswered && on_unanswered_) on_unanswered_();
  return response;
}

HttpRemote::HttpRemote(std::string site, std::string container, std::string user_agent)
    : site_(std::move(site)), container_(std::move(container)), user_agent_(std::move(user_agent)) {}

// Makes one shell word of any text. Within single quotes the shell expands nothing, so only the
// quote itself needs care: it's becomes 'it'\''s'. An empty word becomes '' and still counts as an
// argument.
std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote, and opens a new quoted part.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Builds the JSON body of an exec request. The command goes in as it stands and only the paths are
// quoted, so whatever a caller puts into the command must already be quoted, as RemoveFilesCommand
// does.
std::string ExecBody(std::string_view command, std::initializer_list<std::string_view> paths) {
  std::string commands(command);
  for (std::string_view path : paths) commands += ' ' + ShellQuote(path);
  // The replace handler keeps dump from throwing on bytes that are not UTF-8; the command builders
  // refuse such paths beforehand, so no path is altered by it.
  return nlohmann::json{{"commands", commands}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

// Strict check, one character per turn: the first byte fixes how many bytes follow and which range
// the second may have. Bytes C0, C1 and F5 to FF can start no valid character, and a stray
// continuation byte is refused as well.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // The character needs more + 1 bytes. With E2 82 at the end, more is 2 and 2 bytes are left,
    // so the cut-off character is refused before the loop reads past the end.
    if (text.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      // Only the second byte has the narrowed bounds; later ones take 80 to BF. So E0 80 80 fails
      // at k = 1 because 80 is below A0.
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

// A path that is not UTF-8 has no JSON form: sent with its bytes replaced, the command
// would name another file, so none is built.
std::optional<std::string> TouchCommand(std::string_view path) {
  if (!IsUtf8(path)) return std::nullopt;
  return ExecBody("touch --", {path});
}
std::optional<std::string> RemoveFileCommand(std::string_view path) {
  if (!IsUtf8(path)) return std::nullopt;
  return ExecBody("rm --", {path});
}
std::optional<std::string> RemoveDirCommand(std::string_view path) {
  if (!IsUtf8(path)) return std::nullopt;
  // Unlike the other commands, this one takes a path relative to /app and adds the prefix itself.
  // An empty path would name /app/ as a whole, which is why RemoveDir returns before building it.
  return ExecBody("rm -rf --", {"/app/" + std::string(path)});
}
// One command for many files. With -f a file already gone is no error, and a single path that is
// not UTF-8 refuses the whole batch, so no part of it is sent.
std::optional<std::string> RemoveFilesCommand(const std::vector<std::string>& paths) {
  std::string command = "rm -f --";
  for (const auto& path : paths) {
    if (!IsUtf8(path)) return std::nullopt;
    command += ' ' + ShellQuote(path);
  }
  // The paths are already quoted inside the command; passing them again would quote them twice.
  return ExecBody(command, {});
}
// -T: an existing folder at `dst` is replaced (when empty), never entered.
std::optional<std::string> MoveCommand(std::string_view src, std::string_view dst) {
  if (!IsUtf8(src) || !IsUtf8(dst)) return std::nullopt;
  return ExecBody("mv -T --", {src, dst});
}

// A listed name must be exactly one path component: a slash or a dot name would lead out of the
// folder it was listed in, and a NUL would cut the name short in C strings.
bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Reads an object of name to {type, size}. Parsing does not throw: a body that is no JSON object
// gives an empty list, and one bad entry is skipped without losing the rest. Entries come out
// sorted by name, since nlohmann's default object is an ordered map.
std::vector<ListedEntry> ParseListing(std::string_view body) {
  std::vector<ListedEntry> entries;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return entries;
  for (const auto& [name, value] : doc.items()) {
    if (!IsSafeName(name)) {
      logging::Error("Listing: skipped the unsafe name " +
                     nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      continue;
    }
    if (!value.is_object()) continue;
    const auto type = value.find("type");
    const auto size = value.find("size");
    if (type == value.end() || !type->is_string() || size == value.end() || !size->is_number()) {
      logging::Debug("Listing: skipped " + name + ": no text type or numeric size");
      continue;
    }
    ListedEntry entry;
    entry.name = name;
    entry.mime = type->get<std::string>();
    if (size->is_number_unsigned()) {
      entry.size = size->get<std::uint64_t>();
    } else if (size->is_number_integer()) {
      const auto v = size->get<std::int64_t>();
      // A negative size counts as 0; cast directly, -1 would become the largest 64-bit number.
      entry.size = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    } else {
      const double v = size->get<double>();
      // Converting a double outside the target's range is undefined, so the limit lies a little
      // below 2^64 (about 1.845e19): 12.7 gives 12, 2e19 gives UINT64_MAX, and -3.5 gives 0.
      entry.size =
          (std::isfinite(v) && v > 0) ? (v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v)) : 0;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Judges a command by its printed text, since the HTTP status only says that the request was
// answered. The outputs are joined, and known phrases in them choose the NodeError; text matching
// none is still kRefused, with `refused` left at its default.
RemoteResult CommandOutcome(std::string_view body) {
  // These commands print nothing when they succeed: any word from them is a failure.
  RemoteResult result;
  std::string output;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) {
    output = "an answer that is not the commands' outputs";
  } else {
    for (const auto& [command, printed] : doc.items()) {
      if (!printed.is_string()) {
        output += "an output that is not text; ";
      } else if (!printed.get<std::string>().empty()) {
        output += printed.get<std::string>();
      }
    }
  }
  if (output.empty()) return result;
  result.failure = RemoteFailure::kRefused;
  result.status = 200;
  result.detail = output;
  std::string text = output;
  // Lowered for matching only, as the tools write "Is a directory" with a capital; the detail
  // keeps the original text.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto says = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  // mv says "cannot overwrite non-directory 'b' with directory 'a'" when a folder would replace a
  // file: kNotDir. The opposite case says "overwrite directory" and gives kIsDir.
  if (says("overwrite non-directory") || says("not a directory")) {
    result.refused = NodeError::kNotDir;
  } else if (says("overwrite directory") || says("is a directory")) {
    result.refused = NodeError::kIsDir;
  } else if (says("directory not empty")) {
    result.refused = NodeError::kNotEmpty;
  } else if (says("no such file or directory")) {
    result.refused = NodeError::kNotFound;
  }
  return result;
}

// Judges transport and status only; the body is left to the caller. Any status outside 200 to 299
// is a failure, redirects included, and 401 has its own kind because WithToken renews on exactly
// that one.
RemoteResult ClassifyAnswer(const net::Response& response) {
  RemoteResult result;
  if (!response.answered()) {
    // Cancellation is tested first, so an interrupted request is reported as such whatever failure
    // kind came with it.
    result.failure = response.cancelled                                    ? RemoteFailure::kInterrupted
                     : response.failure == net::FailureKind::HostNotFound ? RemoteFailure::kHostNotFound
                                                                           : RemoteFailure::kTransport;
    result.detail = response.failure_text;
    return result;
  }
  result.status = response.status;
  if (response.status == 401) {
    result.failure = RemoteFailure::kNotAuthorized;
    result.detail = "Not Authorized";
  } else if (response.status < 200 || response.status > 299) {
    result.failure = RemoteFailure::kStatus;
    result.detail =
        response.status_line.empty() ? "status " + std::to_string(response.status) : response.status_line;
  }
  return result;
}

// The common start of the JSON and GET requests. The container is escaped as a single path
// segment, while the endpoint is appended as given, so callers must escape their own query values.
net::Request HttpRemote::base(const std::string& method, const std::string& endpoint,
                              const std::string& token) const {
  net::Request request;
  request.method = method;
  request.url = site_ + "/api/consoles/" + net::EscapePathSegment(container_) + endpoint;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + token},
                     {"User-Agent", user_agent_}};
  request.limits.connect = kRemoteConnectLimit;
  request.limits.stall = RemoteStallLimit();
  request.limits.total = std::chrono::milliseconds{0};
  return request;
}

ReadResult HttpRemote::ReadFile(const std::string& token, const std::string& path) {
  Content content;
  ReadResult result;
  // Assigns only the RemoteResult part of the ReadResult. ReadFileInto has already logged any
  // failure, hence the plain return below.
  static_cast<RemoteResult&>(result) = ReadFileInto(token, path, content);
  if (!result.ok()) return result;
  // A large body went to a private file: read back whole, as this form promises.
  if (Error err = content.Read(0, content.size(), result.content); !err.empty()) {
    static_cast<RemoteResult&>(result) = {RemoteFailure::kTransport, 0, err};
    logFailure("ReadFile " + path, result);
  }
  return result;
}

ListResult HttpRemote::ListFiles(const std::string& token, const std::string& path) {
  const net::Response response =
      perform(base("GET", "/files?path=" + net::EscapeQueryValue(path), token));
  ListResult result;
  static_cast<RemoteResult&>(result) = ClassifyAnswer(response);
  // Parsed only after a success, so an error answer's body never passes for a listing.
  if (result.ok()) result.entries = ParseListing(response.body);
  logFailure("List files " + path, result);
  return result;
}

// Runs one built command. A missing body means a path had no UTF-8 form: it is refused as kInvalid
// without any request. Otherwise success takes both a 2xx status and commands that printed
// nothing.
RemoteResult HttpRemote::exec(const std::string& token, const std::optional<std::string>& body) {
  if (!body) {
    RemoteResult refused;
    refused.failure = RemoteFailure::kRefused;
    refused.refused = NodeError::kInvalid;
    refused.detail = "a name that is not UTF-8 cannot be sent";
    return refused;
  }
  net::Request request = base("POST", "/exec", token);
  request.body = *body;
  const net::Response response = perform(std::move(request));
  RemoteResult result = ClassifyAnswer(response);
  if (result.ok()) result = CommandOutcome(response.body);
  return result;
}

RemoteResult HttpRemote::Touch(const std::string& token, const std::string& path) {
  auto result = exec(token, TouchCommand(path));
  logFailure("CreateFile " + path, result);
  return result;
}

RemoteResult HttpRemote::RemoveFile(const std::string& token, const std::string& path) {
  auto result = exec(token, RemoveFileCommand(path));
  logFailure("RemoveFile " + path, result);
  return result;
}

RemoteResult HttpRemote::RemoveDir(const std::string& token, const std::string& path) {
  // Answers success without sending anything.
  if (path.empty()) return {};  // never the console's whole /app
  auto result = exec(token, RemoveDirCommand(path));
  logFailure("RemoveDir " + path, result);
  return result;
}

RemoteResult HttpRemote::RemoveFiles(const std::string& token, const std::vector<std::string>& paths) {
  auto result = exec(token, RemoveFilesCommand(paths));
  // Logs the number of files rather than every path.
  logFailure("RemoveFiles " + std::to_string(paths.size()), result);
  return result;
}

RemoteResult HttpRemote::Move(const std::string& token, const std::string& src, const std::string& dst) {
  auto result = exec(token, MoveCommand(src, dst));
  logFailure("MoveFile " + src + " " + dst, result);
  return result;
}

RemoteResult HttpRemote::CreateFolder(const std::string& token, const std::string& path) {
  if (!IsUtf8(path)) return exec(token, std::nullopt);  // the same refusal as a command's
  net::Request request = base("POST", "/create_folder", token);
  request.body =
      nlohmann::json{{"path", path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto result = ClassifyAnswer(perform(std::move(request)));
  logFailure("CreateFolder " + path, result);
  return result;
}

// Sends a form whose content the caller has already set, from memory or from a descriptor; the
// field names and the destination are filled in here. It does not start from base because the
// Content-Type differs.
RemoteResult HttpRemote::upload(const std::string& token, const std::string& path, net::MultipartForm form) {
  net::Request request;
  request.method = "POST";
  request.url = site_ + "/api/consoles/" + net::EscapePathSegment(container_) + "/upload_file";
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "multipart/form-data"},
                     {"User-Agent", user_agent_}};
  request.limits.connect = kRemoteConnectLimit;
  request.limits.stall = RemoteStallLimit();
  request.limits.total = std::chrono::milliseconds{0};
  form.file_field = "file";
  form.file_name = uniqueStagingName();
  form.content_type = "application/octet-stream";
  form.field_name = "path";
  form.field_value = "/app/" + path;
  request.form = std::move(form);
  auto result = ClassifyAnswer(perform(std::move(request)));
  logFailure("Upload " + path, result);
  return result;
}

RemoteResult HttpRemote::UploadFile(const std::string& token, const std::string& path,
                                    const std::string& bytes) {
  net::MultipartForm form;
  form.file_content = bytes;
  return upload(token, path, std::move(form));
}

// Content in memory goes the UploadFile way; otherwise the form gets the descriptor with offset
// and size, so the bytes need not be loaded into one string first.
RemoteResult HttpRemote::UploadContent(const std::string& token, const std::string& path,
                                       const ContentSnapshot& bytes) {
  if (bytes.memory()) return UploadFile(token, path, *bytes.memory());
  net::MultipartForm form;
  form.file_fd = bytes.fd();  // the snapshot keeps it open until this returns
  form.file_offset = bytes.file_offset();
  form.file_size = bytes.size();
  return upload(token, path, std::move(form));
}

// Streams a file into `into`, which is emptied first, so a second call after a renewed token does
// not append to the first answer. On any failure it is left empty. The two callbacks refer to
// locals here, which works because perform returns only when the request is over.
RemoteResult HttpRemote::ReadFileInto(const std::string& token, const std::string& path, Content& into) {
  into.Clear();
  net::Request request = base("GET", "/read_file?path=" + net::EscapeQueryValue(path), token);
  bool too_big = false;
  Error failed;
  request.body_size = [&](std::uint64_t length) {
    // An announced length above the limit reserves nothing; the sink refuses the body once the
    // bytes that really arrive pass the limit.
    if (length <= kMaxFileSize) failed = into.Expect(length);
  };
  request.body_sink = [&](std::string_view chunk) {
    // Checked before appending, so `into` never grows past the limit; a file of exactly
    // kMaxFileSize bytes still passes.
    if (into.size() + chunk.size() > kMaxFileSize) {
      too_big = true;
      return false;
    }
    if (failed.empty()) failed = into.Append(chunk);
    // Returning false stops the transfer, since further bytes have nowhere to go. A failure from
    // Expect also ends it here, at the first chunk.
    return failed.empty();
  };
  const net::Response response = perform(std::move(request));
  RemoteResult result;
  // Tested before the response, because the sink itself broke off the transfer and the response
  // would not tell that size was the reason.
  if (too_big) {
    result.failure = RemoteFailure::kTooBig;
    result.detail = path + " is larger than the mount's file-size limit";
  } else {
    result = ClassifyAnswer(response);
    // Nothing to do with the service: where the bytes were to go failed.
    if (result.ok() && !failed.empty()) result = {RemoteFailure::kTransport, 0, failed};
  }
  // An error answer's body is never content.
  if (!result.ok()) into.Clear();
  logFailure("ReadFile " + path, result);
  return result;
}

}  // namespace mountfs
