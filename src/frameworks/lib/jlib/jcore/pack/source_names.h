// Inside the packet library: the names and texts of exported source, made safe for its compiler. A name keeps its
// characters where the language allows them; what it may not hold becomes '_', and a name that is reserved or taken
// gets a suffix until it is free, so that names stay distinct.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace jme::pack {

enum class source_language { c, java };

/// What an identifier is turned into beside it, such as a typedef or a count that the text declares with it.
struct affix {
    std::string_view before;
    std::string_view after;
};

class identifier_scope {
public:
    /// The names of structs, or else of the members of one struct.
    enum class kind { types, members };

    explicit identifier_scope(source_language language, kind scope_kind = kind::members)
        : language_(language), kind_(scope_kind) {}

    void take(std::initializer_list<std::string_view> names) { taken_.insert(names.begin(), names.end()); }
    const std::set<std::string>& taken() const { return taken_; }

    /// An identifier for `name` that is neither reserved nor taken, and takes it. The names `derived` from it have to
    /// be free as well, and outside `blocked`.
    std::string claim(std::string_view name, std::initializer_list<affix> derived = {},
                      const std::set<std::string>* blocked = nullptr);

    /// A struct's name: a tag and a typedef in C, a class in Java.
    std::string claim_type(std::string_view name);

private:
    bool is_reserved(const std::string& identifier) const;
    bool is_free(const std::string& identifier) const {
        return !is_reserved(identifier) && !taken_.contains(identifier);
    }

    source_language language_;
    kind kind_;
    std::set<std::string> taken_;
};

/// A free text as it may stand inside a comment: on one line, and unable to end the comment.
std::string comment_text(std::string_view text, source_language language);

/// A Java string literal with its quotes. Its text is ASCII, whatever the bytes given.
std::string java_string(std::string_view text);

}  // namespace jme::pack
