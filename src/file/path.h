// Paths as text. They are UTF-8 and case-sensitive, and "/" is the only separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvantile {

struct PathParts {
    std::string directory;
    std::string base;
};

inline bool File_IsFullPath(std::string_view path) {
    return path.starts_with('/');
}

// Splits after the last separator, which the directory keeps: the two parts joined are the path.
PathParts File_SplitPath(std::string_view path);

// The same without the directory's trailing separators. The directory of "/x" is "/", that of "x" is empty.
PathParts File_GetDirAndBase(std::string_view path);

// The root keeps its one separator.
std::string File_StripTrailingSeparators(std::string_view path);

// Joins with one separator and drops trailing ones. An empty directory is the root.
std::string File_JoinPath(std::string_view directory, std::string_view name);

// The absolute path without ".", ".." and doubled separators. Only the text is looked at, so the file need not exist.
// An empty path is the current directory. None, logged, when that directory is needed and is gone.
std::optional<std::string> File_FullPath(std::string_view path);

std::optional<std::string> File_Cwd();

// The full path with the symbolic links resolved as far as it exists. None for an empty path.
std::optional<std::string> Util_GetCanonicalPath(std::string_view path);

// Puts `entry` at the front of a ";"-separated search path and removes its first later copy.
std::string File_PrependToSearchPath(std::string_view entry, std::string_view searchPath);

// The full path of `name`, taken relative to `baseDirectory` or, when it is a bare name, to the first element of the
// ";"-separated `searchPath` that has it. Relative elements start from `baseDirectory`.
std::optional<std::string> File_FindFileInSearchPath(std::string_view name, std::string_view searchPath,
                                                     std::string_view baseDirectory);

// Where the product keeps the data that all users share; the directory itself for an empty name. Nothing is created.
std::string File_GetCommonAppDataPath(std::string_view name);

}  // namespace morvantile
