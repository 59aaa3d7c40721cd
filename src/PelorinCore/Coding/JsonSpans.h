#pragma once
// The layout of a JSON text read without building its tree: where each value
// of an object or each element of an array lies, and what a string says. A
// large stored document consulted for a few of its values (a chunk manifest
// of several megabytes asked for one member) is checked in one pass instead of
// being parsed into a tree or re-read once per value wanted.
//
// A text is accepted only when it is exactly one JSON value by RFC 8259, in
// valid UTF-8 with paired surrogate escapes, and finite numbers, as the
// shared decoder's parser demands: whatever is read here, the full decoder
// parses too, and nesting deeper than it takes is refused before it is followed.
// Duplicate keys are reported as they stand; the caller decides.
//
// Stateless functions; the spans returned point into the caller's text and
// live as long as it does. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class JsonSpans {
public:
    /// The deepest nesting of objects and arrays read (the outermost is 1),
    /// the shared decoder's limit.
    static constexpr int maximumDepth = 256;

    struct Member {
        std::string key;          // decoded
        std::string_view value;   // the value's text, without surrounding whitespace
    };

    /// The members of `text` in order when it is one valid JSON object
    /// (surrounding whitespace allowed); none otherwise.
    static std::optional<std::vector<Member>> objectMembers(std::string_view text);
    /// An object's members and, read in the same pass, the members of the
    /// objects listed under one of its keys: a manifest and its list of
    /// records, checked once instead of once per level.
    struct Outline {
        std::vector<Member> members;
        /// When the first member so named that holds an array holds only
        /// objects: the members of each, in order. None otherwise (no such
        /// member, or an element that is not an object).
        std::optional<std::vector<std::vector<Member>>> listed;
    };
    /// The outline of `text` when it is one valid JSON object; none otherwise.
    static std::optional<Outline> outline(std::string_view text, std::string_view listKey);
    /// The elements of `text` in order when it is one valid JSON array; none otherwise.
    static std::optional<std::vector<std::string_view>> arrayElements(std::string_view text);
    /// What `text` says when it is one valid JSON string; none otherwise.
    static std::optional<std::string> stringValue(std::string_view text);
};

} // namespace pelorin
