#pragma once

#include "http/accept_encoding.hpp"
#include "http/response.hpp"
#include "metrics/metrics.hpp"
#include "statics/range.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>

namespace statics {

// What a file status says about a file's content: its size and modification time.
struct FileStamp {
    uint64_t size = 0;
    FileTime modified;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st);

// The content of small files, kept in memory and compressed once per encoding: a bounded
// least-recently-used map of immutable entries. An evicted entry stays alive while an answer
// still sends it.
class FileCache {
public:
    struct Entry {
        std::string content;  // the file's bytes, compressed with `encoding` when it has one
        FileStamp stamp;      // of the file as it was read
        http::Encoding encoding = http::Encoding::none;
        // Rendered when the entry is filled, for the fixed fields of its answers: the
        // Last-Modified value of stamp.modified (empty for an unset time), and the type by the
        // name's extension or else sniffed from the bytes before compression.
        std::string lastModified;
        std::string type;
        bool typeFromName = false;
        // The same bytes in an anonymous memory file, for larger entries: the kernel then
        // sends them without copying them first. None when not worth it or not possible.
        base::UniqueFd memoryFile;
        // The head lines of a whole (200) answer of this entry, rendered when it is filled:
        // Vary, Content-Encoding when compressed, Last-Modified when the time is set,
        // Content-Type, Accept-Ranges and Content-Length, in this order.
        std::string wholeAnswerFields;

        // The same lines without Vary, for answers that never vary by Accept-Encoding.
        std::string_view wholeAnswerFieldsWithoutVary() const;
    };

    // At most max(1, maxEntries) entries, each of at most sizeLimit stored bytes. Hits, misses
    // and evictions are counted in `metrics` when there is one.
    FileCache(int64_t maxEntries, int64_t sizeLimit, metrics::Metrics* metrics = nullptr);

    // The entry of the file at `path` in `encoding` whose stamp equals `seen` (the status read
    // for this request). When there is none, the file is read and compressed at the highest
    // level, under the exclusive lock, so concurrent first requests read it once. Null with
    // `error` set when the file cannot be read; nothing is stored then.
    std::shared_ptr<const Entry> get(http::Encoding encoding,
                                     const std::string& path,
                                     const FileStamp& seen,
                                     std::error_code& error);

    // Files read so far.
    uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

    size_t size() const;

    // The stored bytes of all entries.
    uint64_t bytes() const;

private:
    // A key without building its text "<encoding>:<path>", so a hit allocates nothing.
    struct KeyView {
        std::string_view encoding;
        std::string_view path;
    };

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const std::string& key) const;
        size_t operator()(const KeyView& key) const;
    };

    struct KeyEqual {
        using is_transparent = void;

        bool operator()(const std::string& a, const std::string& b) const { return a == b; }

        bool operator()(const KeyView& a, const std::string& b) const;

        bool operator()(const std::string& a, const KeyView& b) const { return (*this)(b, a); }
    };

    // Recency is a stamp from a process-wide counter, raised on every hit. Hits then need only
    // the shared lock; the price is a scan for the oldest stamp when a full cache takes a new
    // file, which happens only after reading and compressing that file anyway.
    struct Slot {
        std::shared_ptr<const Entry> entry;
        mutable std::atomic<uint64_t> lastUse{0};
    };

    using Map = std::unordered_map<std::string, Slot, KeyHash, KeyEqual>;

    bool valid(const Entry& entry, const FileStamp& seen) const;
    void touch(const Slot& slot);
    void evictOldest();
    void countHit();

    const size_t maxEntries_;
    const uint64_t sizeLimit_;
    metrics::Metrics* const metrics_;
    mutable std::shared_mutex mutex_;
    Map slots_;
    uint64_t bytes_ = 0;  // under the exclusive lock
    std::atomic<uint64_t> clock_{0};
    std::atomic<uint64_t> loads_{0};
};

}  // namespace statics
