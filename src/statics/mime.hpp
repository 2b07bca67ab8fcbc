#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace statics {

// Media types by file extension: the built-in table first, then the host's MIME database,
// then a few rows newer than many host databases. Types beginning with "text/" without a
// charset carry "; charset=utf-8".
class MimeTypes {
public:
    // The built-in table over the rows of a host database text ("type ext ext ..." lines,
    // "#" comments), such as the content of /etc/mime.types.
    explicit MimeTypes(std::string_view hostDatabase = {});

    // The type for the last extension of a file name ("a/b.tar.GZ" looks up ".GZ", then
    // ".gz"); empty when no row has it.
    std::string_view byFileName(std::string_view name) const;

    struct Hash {
        using is_transparent = void;

        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

private:
    Map host_;
};

// Loads the host database (when the file exists) into the process's table. Called once by
// the serve step before serving begins; the table is read-only afterwards.
void registerMimeTypes(const char* hostDatabasePath = "/etc/mime.types");

// The process's table: the built-in rows alone until registerMimeTypes ran.
const MimeTypes& mimeTypes();

}  // namespace statics
