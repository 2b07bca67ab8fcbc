#pragma once

#include "base/unique_fd.hpp"
#include "http/headers.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// A response, complete in memory before the server sends it. The body is one of: the owned
// text, a slice of shared immutable content (file cache), or a region of an open file.
struct Response {
    Headers headers;
    int status = 0;        // 0 until written
    int presetStatus = 0;  // a status chosen before a failure, used by recovery
    bool started = false;  // anything written yet
    bool sendBody = true;  // false for HEAD answers: headers (with their length) only

    std::string body;
    std::shared_ptr<const std::string> sharedBody;
    std::string_view sharedSlice;  // points into *sharedBody
    std::shared_ptr<const base::UniqueFd> file;
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;

    // Header lines rendered beforehand, "Name: value\r\n" each, sent after the fields above:
    // the fixed fields of content the body holds (a cached file, an error page), which they live
    // in. Never Connection, Date or Transfer-Encoding; `renderedLength`: their Content-Length is
    // the body's, and the fields above have none.
    std::string_view renderedFields;
    bool renderedLength = false;

    // Close the connection without answering (a handler failure that is not recovered).
    bool abandon = false;

    // Writes the status unless one is already written; a status already written stands.
    void writeHeader(int code) {
        if (status == 0) status = code;
        started = true;
    }

    void write(std::string_view bytes) {
        if (status == 0) status = 200;
        started = true;
        body.append(bytes);
    }

    void sendShared(std::shared_ptr<const std::string> content, std::string_view slice) {
        sharedBody = std::move(content);
        sharedSlice = slice;
        if (status == 0) status = 200;
        started = true;
    }

    void sendFile(std::shared_ptr<const base::UniqueFd> f, uint64_t offset, uint64_t length) {
        file = std::move(f);
        fileOffset = offset;
        fileLength = length;
        if (status == 0) status = 200;
        started = true;
    }

    uint64_t bodySize() const {
        if (file) return fileLength;
        if (sharedBody) return sharedSlice.size();
        return body.size();
    }

    int statusOrOk() const { return status ? status : 200; }

    // Calls f(name, value) for each of the rendered fields.
    template <class F>
    void forEachRenderedField(F&& f) const {
        std::string_view rest = renderedFields;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const size_t end = rest.find("\r\n", colon);
            f(rest.substr(0, colon), rest.substr(colon + 2, end - colon - 2));
            rest.remove_prefix(end + 2);
        }
    }

    // Ready for the next request; the header and body buffers keep their storage.
    void reset() {
        headers.clear();
        status = 0;
        presetStatus = 0;
        started = false;
        sendBody = true;
        body.clear();
        sharedBody.reset();
        sharedSlice = {};
        file.reset();
        fileOffset = 0;
        fileLength = 0;
        renderedFields = {};
        renderedLength = false;
        abandon = false;
    }
};

}  // namespace http
