// A strict reader of well-formed XML, enough to check the documents that
// the report writes: elements, attributes, text, comments, the declaration.
#ifndef TESTS_XML_H
#define TESTS_XML_H

#include <map>
#include <string>
#include <vector>

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes; // their values with entities replaced
    std::string text;                              // the text directly inside, entities replaced
    int parent = -1;                               // its index in the list, -1 for the root
};

// Reads document into elements, in document order; returns what is wrong
// with it first, or "" when it is well-formed.
std::string read_xml(const std::string &document, std::vector<Element> *elements);

// The text of elements[of] and of every element inside it, in document order.
std::string text_within(const std::vector<Element> &elements, size_t of);

// The attribute of elements[of], or of the nearest element around it that
// has it, as SVG's presentation attributes are inherited; "" for none.
std::string inherited(const std::vector<Element> &elements, size_t of, const std::string &name);

// The index of the nearest element around elements[of] whose class is
// kind; -1 for none.
int around(const std::vector<Element> &elements, size_t of, const std::string &kind);

#endif
