/*
 * Turns an XML document into a flat list of elements linked by parent index, and answers questions
 * by walking those links. read_xml moves one Reader over the text and chooses a branch by what
 * follows each '<', while a stack of open elements supplies parents and checks closing tags. The
 * helpers share the Reader's position and its error, and a failure ends the parse. The queries
 * work on the finished list; text_within relies on parents coming before their children.
 */
#include "xml.h"

#include <cctype>
#include <cstdlib>

namespace {

struct Reader {
    const std::string &text;
    size_t at = 0;
    std::string error;

    // Keeps the first error only, with the position where it arose. The constant false lets a
    // helper fail and return in one expression.
    bool fail(const std::string &why) {
        if (error.empty())
            error = why + " at byte " + std::to_string(at);
        return false;
    }
    bool starts(const char *prefix) const {
        // Near the end compare sees fewer characters and reports a mismatch, but it throws if at
        // is past the end of text.
        return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
    }
    void skip_space() {
        while (at < text.size() && isspace(static_cast<unsigned char>(text[at])))
            at++;
    }
};

bool name_char(char c, bool first) {
    return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && (isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'));
}

bool read_name(Reader &r, std::string *name) {
    const size_t start = r.at;
    // Digits, '-' and '.' count only after the first character: "x1" is read whole, while "1x"
    // stops at once and fails as an empty name.
    while (r.at < r.text.size() && name_char(r.text[r.at], r.at == start))
        r.at++;
    *name = r.text.substr(start, r.at - start);
    return !name->empty() || r.fail("a name expected");
}

// Text up to the next '<' (or the quote, in an attribute), entities replaced.
bool read_text(Reader &r, char quote, std::string *out) {
    // A quote of 0 means element text. Reaching the end of the document also ends the loop with
    // success, so the caller has to check for a missing closing quote.
    while (r.at < r.text.size() && r.text[r.at] != (quote != 0 ? quote : '<')) {
        const char c = r.text[r.at];
        if (c == '<')
            return r.fail("'<' in an attribute value");
        if (c != '&') {
            *out += c;
            r.at++;
            continue;
        }
        const size_t end = r.text.find(';', r.at);
        // The distance includes the '&', so an entity may have at most 9 characters between '&'
        // and ';'. For "&amp;" the distance is 4 and the entity is "amp".
        if (end == std::string::npos || end - r.at > 10)
            return r.fail("'&' that starts no entity");
        const std::string entity = r.text.substr(r.at + 1, end - r.at - 1);
        static const std::map<std::string, char> named = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        if (named.count(entity) != 0)
            *out += named.at(entity);
        else if (entity.size() > 1 && entity[0] == '#')
            *out += '?'; // a character reference; its value does not matter here
        else
            return r.fail("unknown entity &" + entity + ";");
        r.at = end + 1;
    }
    return true;
}

bool read_comment_or_declaration(Reader &r) {
    if (r.starts("<!--")) {
        // Searching starts after the four opening characters, so their dashes cannot also serve as
        // part of the closing mark.
        const size_t end = r.text.find("-->", r.at + 4);
        if (end == std::string::npos)
            return r.fail("a comment that does not end");
        r.at = end + 3;
        return true;
    }
    const size_t end = r.text.find("?>", r.at);
    if (end == std::string::npos)
        return r.fail("a declaration that does not end");
    r.at = end + 2;
    return true;
}

} // namespace

std::string read_xml(const std::string &document, std::vector<Element> *elements) {
    Reader r{document, 0, {}};
    elements->clear();
    // Indexes into elements, innermost last. Pointers would dangle when push_back reallocates the
    // vector.
    std::vector<int> open;
    bool root_seen = false;
    while (r.error.empty() && r.at < document.size()) {
        if (document[r.at] != '<') {
            std::string text;
            if (!read_text(r, 0, &text))
                break;
            // Outside the root only white space is accepted; inside, each run of text is appended,
            // so pieces split by a child or comment are joined.
            if (open.empty()) {
                for (const char c : text)
                    if (!isspace(static_cast<unsigned char>(c)))
                        r.fail("text outside the root element");
            } else {
                (*elements)[static_cast<size_t>(open.back())].text += text;
            }
            continue;
        }
        if (r.starts("<!--") || r.starts("<?")) {
            // root_seen is set as soon as the root's name is read, so this also rejects a
            // declaration inside the root.
            if (r.starts("<?") && root_seen)
                r.fail("a declaration after the root");
            read_comment_or_declaration(r);
            continue;
        }
        if (r.starts("</")) {
            r.at += 2;
            std::string name;
            if (!read_name(r, &name))
                break;
            r.skip_space();
            if (r.at >= document.size() || document[r.at] != '>')
                r.fail("'>' expected");
            else if (open.empty() || (*elements)[static_cast<size_t>(open.back())].name != name)
                r.fail("</" + name + "> closes no open element of that name");
            r.at++;
            // Without an error, open is known to be non-empty and its last name matched, so the
            // pop is valid.
            if (r.error.empty())
                open.pop_back();
            continue;
        }
        r.at++;
        Element element;
        if (!read_name(r, &element.name))
            break;
        if (open.empty() && root_seen) {
            r.fail("a second root element");
            break;
        }
        root_seen = true;
        element.parent = open.empty() ? -1 : open.back();
        for (;;) {
            // Remembering the position shows whether white space was skipped. The end of the tag
            // is tested first, as it needs no space before it, but two attributes with nothing
            // between them are refused.
            const size_t before = r.at;
            r.skip_space();
            if (r.starts("/>") || r.starts(">"))
                break;
            if (r.at == before)
                return r.fail("a space expected before an attribute"), r.error;
            std::string name, value;
            if (!read_name(r, &name))
                return r.error;
            r.skip_space();
            if (!r.starts("="))
                return r.fail("'=' expected after " + name), r.error;
            r.at++;
            r.skip_space();
            // At the end of the document this becomes '\0', which fails the quote test below
            // without reading out of range.
            const char quote = r.at < document.size() ? document[r.at] : '\0';
            if (quote != '"' && quote != '\'')
                return r.fail("a quoted value expected"), r.error;
            r.at++;
            if (!read_text(r, quote, &value))
                return r.error;
            if (r.at >= document.size())
                return r.fail("an attribute value that does not end"), r.error;
            r.at++;
            // emplace does not overwrite an existing key, and its false result reveals the
            // duplicate.
            if (!element.attributes.emplace(name, value).second)
                return r.fail("attribute " + name + " given twice"), r.error;
        }
        const bool empty = r.starts("/>");
        r.at += empty ? 2 : 1;
        // Added when its start tag ends, before any child is read, which gives document order. A
        // self-closing element is never put on the stack, so it expects no closing tag.
        elements->push_back(element);
        if (!empty)
            open.push_back(static_cast<int>(elements->size() - 1));
    }
    if (r.error.empty() && !open.empty())
        r.fail("<" + (*elements)[static_cast<size_t>(open.back())].name + "> is never closed");
    if (r.error.empty() && !root_seen)
        r.fail("no root element");
    return r.error;
}

std::string text_within(const std::vector<Element> &elements, size_t of) {
    std::string text = elements[of].text;
    // Descendants can only come after their ancestor, so earlier elements are skipped. Each later
    // one climbs its parents until it meets of or runs out. An element's own text is added whole:
    // "a", a child holding "b", then "c" gives "acb".
    for (size_t at = of + 1; at < elements.size(); at++)
        for (int up = elements[at].parent; up != -1; up = elements[static_cast<size_t>(up)].parent)
            if (static_cast<size_t>(up) == of) {
                text += elements[at].text;
                break;
            }
    return text;
}

std::string inherited(const std::vector<Element> &elements, size_t of, const std::string &name) {
    // The search begins at the element itself, and an attribute present with an empty value still
    // ends it.
    for (int at = static_cast<int>(of); at != -1; at = elements[static_cast<size_t>(at)].parent) {
        const auto found = elements[static_cast<size_t>(at)].attributes.find(name);
        if (found != elements[static_cast<size_t>(at)].attributes.end())
            return found->second;
    }
    return "";
}

int around(const std::vector<Element> &elements, size_t of, const std::string &kind) {
    for (int at = elements[of].parent; at != -1; at = elements[static_cast<size_t>(at)].parent) {
        const auto found = elements[static_cast<size_t>(at)].attributes.find("class");
        // The whole attribute must equal kind, so a class of "a b" does not match "a". The element
        // itself is not considered, as the climb starts at its parent.
        if (found != elements[static_cast<size_t>(at)].attributes.end() && found->second == kind)
            return at;
    }
    return -1;
}
