/*
 * Answers requests for small files from memory, keyed by encoding and path. A lookup first tries
 * the shared lock. On a miss it takes the exclusive lock, looks again, then reads, types,
 * compresses and renders the entry before storing it. An entry is reused only while its stamp
 * equals the one the caller has just read from the file system, so a changed file is loaded anew.
 * The slot map and its byte total change together under the exclusive lock, while recency stamps
 * are atomics that hits may raise under the shared lock.
 */
#include "statics/file_cache.hpp"

#include "http/compress.hpp"
#include "statics/mime.hpp"
#include "statics/sniff.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace statics {

namespace {

// The cost is paid once per fill, because the entry stores the compressed bytes and later hits
// reuse them.
constexpr int kCompressionLevel = 9;

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Below this, copying the bytes into the socket costs less than a second system call.
constexpr size_t kMemoryFileMinimum = 32 * 1024;

// An empty descriptor is an accepted result: the entry still has its bytes in `content`. A failure
// halfway also gives an empty one, so a partly written file never reaches an entry.
base::UniqueFd memoryFileOf(const std::string& content) {
    if (content.size() < kMemoryFileMinimum) return base::UniqueFd();
    base::UniqueFd file(::memfd_create("kelvra-file-cache", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return file;
    const int fd = file.fd();
    size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the bytes, so each pass goes on from `done`. A result of 0
        // counts as failure, since retrying it could loop forever.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::UniqueFd();
        done += size_t(n);
    }
    // Cached content never changes: make the kernel hold us to that.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return file;
}

// Reads a regular file whole. Never blocks on a FIFO or device swapped in after the caller's
// status read, and never reads more than `limit` bytes.
std::shared_ptr<FileCache::Entry> readEntry(const std::string& path,
                                            uint64_t limit,
                                            std::error_code& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    const base::UniqueFd owner(fd);
    // The status comes from the open descriptor, not from the path, so type, size and stamp
    // describe the very file whose bytes are read below.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = lastError();
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                         : std::errc::invalid_argument);
        return nullptr;
    }
    // Checked before the buffer is allocated. A file of exactly `limit` bytes still passes.
    if (uint64_t(st.st_size) > limit) {
        error = std::make_error_code(std::errc::file_too_large);
        return nullptr;
    }
    auto entry = std::make_shared<FileCache::Entry>();
    entry->stamp = stampOf(st);
    std::string& bytes = entry->content;
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = lastError();
            return nullptr;
        }
        if (n == 0) break;  // shrunk meanwhile; the next status read sees the new size
        got += size_t(n);
    }
    // Drops the unread tail if the file shrank. With 1000 bytes in the status and 600 read, the
    // content has 600 bytes but the stamp keeps 1000, so a later status of 600 does not match and
    // the file is read again.
    bytes.resize(got);
    return entry;
}

constexpr std::string_view kVaryLine = "Vary: Accept-Encoding\r\n";

// Call it once encoding, type and content are final: Content-Length is the size of the stored,
// possibly compressed, bytes.
std::string wholeAnswerFieldsOf(const FileCache::Entry& entry) {
    std::string out(kVaryLine);
    if (entry.encoding != http::Encoding::none) {
        out.append("Content-Encoding: ").append(http::encodingName(entry.encoding)).append("\r\n");
    }
    if (!entry.lastModified.empty()) {
        out.append("Last-Modified: ").append(entry.lastModified).append("\r\n");
    }
    out.append("Content-Type: ");
    // A line break within the type would end the header line early, so each CR or LF becomes a
    // space.
    for (char c : entry.type) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
    out.append("Accept-Ranges: bytes\r\nContent-Length: ");
    out.append(std::to_string(entry.content.size())).append("\r\n");
    return out;
}

}  // namespace

// Relies on the Vary line coming first and on the entry being filled: on an empty string `substr`
// would throw. The view points into the entry and lasts no longer than it.
std::string_view FileCache::Entry::wholeAnswerFieldsWithoutVary() const {
    return std::string_view(wholeAnswerFields).substr(kVaryLine.size());
}

// The nanoseconds are kept, so two changes within one second can still give different stamps.
FileStamp stampOf(const struct stat& st) {
    auto since =
        std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    return {uint64_t(st.st_size), FileTime{since}};
}

// Must give the same hash as the KeyView overload, or a lookup by view would miss the stored text.
// "gzip:/srv/a:b.css" splits into "gzip" and "/srv/a:b.css"; later colons belong to the path.
size_t FileCache::KeyHash::operator()(const std::string& key) const {
    // The encoding's name holds no colon: the first one ends it.
    const size_t colon = key.find(':');
    return (*this)(
        KeyView{std::string_view(key).substr(0, colon), std::string_view(key).substr(colon + 1)});
}

size_t FileCache::KeyHash::operator()(const KeyView& key) const {
    // The encodings' names differ in length, which is enough to tell their keys apart.
    return std::hash<std::string_view>{}(key.path) ^ (key.encoding.size() * 0x9e3779b97f4a7c15ull);
}

// The length test comes first and keeps `b[n]` in range. For "gzip" and "/a" the stored text must
// have 4 + 1 + 2 = 7 characters.
bool FileCache::KeyEqual::operator()(const KeyView& a, const std::string& b) const {
    const size_t n = a.encoding.size();
    return b.size() == n + 1 + a.path.size() && b.compare(0, n, a.encoding) == 0 && b[n] == ':' &&
           b.compare(n + 1, std::string::npos, a.path) == 0;
}

// A `maxEntries` of zero or less still leaves room for one entry. A `sizeLimit` of zero or less
// lets only empty files be read.
FileCache::FileCache(int64_t maxEntries, int64_t sizeLimit, metrics::Metrics* metrics)
    : maxEntries_(size_t(std::max<int64_t>(1, maxEntries))),
      sizeLimit_(uint64_t(std::max<int64_t>(0, sizeLimit))),
      metrics_(metrics) {}

// Equality, not "newer than": a file replaced by one with an older time is also loaded again.
bool FileCache::valid(const Entry& entry, const FileStamp& seen) const {
    return entry.content.size() <= sizeLimit_ && entry.stamp == seen;
}

void FileCache::touch(const Slot& slot) {
    // Already the most recently used: the order stays as it is, and threads hitting the same
    // entry do not fight over the clock's and the slot's cache lines.
    uint64_t last = slot.lastUse.load(std::memory_order_relaxed);
    // A new slot has stamp 0 and must get a real one, even while the clock is still 0. With the
    // clock at 7, a slot at 7 returns here, and a slot at 5 moves both to 8.
    if (last != 0 && last == clock_.load(std::memory_order_relaxed)) return;
    const uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Two hits may race; keep the later stamp.
    while (last < now &&
           !slot.lastUse.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
    }
}

// Needs the exclusive lock, which also keeps `touch` from moving stamps during the scan.
void FileCache::evictOldest() {
    auto oldest = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
        return a.second.lastUse.load(std::memory_order_relaxed) <
               b.second.lastUse.load(std::memory_order_relaxed);
    });
    if (oldest == slots_.end()) return;
    bytes_ -= oldest->second.entry->content.size();
    slots_.erase(oldest);
    if (metrics_) metrics_->local().cacheEvictions.add();
}

void FileCache::countHit() {
    if (metrics_) metrics_->local().cacheHits.add();
}

size_t FileCache::size() const {
    std::shared_lock lock(mutex_);
    return slots_.size();
}

// The lock hides the moment inside `get` when an old size is already subtracted and the new one
// not yet added.
uint64_t FileCache::bytes() const {
    std::shared_lock lock(mutex_);
    return bytes_;
}

std::shared_ptr<const FileCache::Entry> FileCache::get(http::Encoding encoding,
                                                       const std::string& path,
                                                       const FileStamp& seen,
                                                       std::error_code& error) {
    const KeyView key{encodingName(encoding), path};
    {
        std::shared_lock lock(mutex_);
        auto it = slots_.find(key);
        if (it != slots_.end() && valid(*it->second.entry, seen)) {
            touch(it->second);
            countHit();
            return it->second.entry;
        }
    }

    // The shared lock cannot be upgraded, so it was released first. Another thread may have filled
    // the key in between, hence the second lookup. From here `it` stays valid until the store, as
    // the lock is held throughout.
    std::unique_lock lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end() && valid(*it->second.entry, seen)) {
        touch(it->second);
        countHit();
        return it->second.entry;
    }
    // Counted before the read, so a failed one counts too.
    loads_.fetch_add(1, std::memory_order_relaxed);
    if (metrics_) metrics_->local().cacheMisses.add();
    std::shared_ptr<Entry> entry = readEntry(path, sizeLimit_, error);
    if (!entry) return nullptr;
    entry->encoding = encoding;
    if (!isUnsetTime(entry->stamp.modified)) {
        entry->lastModified =
            httpDate(std::chrono::floor<std::chrono::seconds>(entry->stamp.modified)).view();
    }
    // Sniffing has to see the file's own bytes, so the type is settled before compression replaces
    // them.
    const std::string_view byName = mimeTypes().byFileName(path);
    entry->typeFromName = !byName.empty();
    entry->type = entry->typeFromName ? byName : sniffContentType(entry->content);
    if (encoding != http::Encoding::none) {
        entry->content = compress(entry->content, encoding, kCompressionLevel);
    }

    entry->memoryFile = memoryFileOf(entry->content);
    entry->wholeAnswerFields = wholeAnswerFieldsOf(*entry);
    // `readEntry` limited the file's size; this limits the stored size, as compression can enlarge
    // small or dense content.
    if (entry->content.size() > sizeLimit_) {
        // Served this once; a stale entry of the same key would only take room.
        if (it != slots_.end()) {
            bytes_ -= it->second.entry->content.size();
            slots_.erase(it);
        }
        return entry;
    }
    if (it == slots_.end()) {
        // Only a new key can evict; replacing a stale entry leaves the count as it is. Evicting
        // before the insertion keeps the map within `maxEntries_`.
        if (slots_.size() >= maxEntries_) evictOldest();
        std::string text;
        text.reserve(key.encoding.size() + 1 + path.size());
        text.append(key.encoding).append(":").append(path);
        it = slots_.try_emplace(std::move(text)).first;
    } else {
        // The stale entry's size leaves the total before the new one joins it: 400 bytes replaced
        // by 300 lowers `bytes_` by 100.
        bytes_ -= it->second.entry->content.size();
    }
    bytes_ += entry->content.size();
    it->second.entry = entry;
    touch(it->second);
    return entry;
}

}  // namespace statics
