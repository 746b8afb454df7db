// An XML element tree, as the packet library reads it. The caller builds it with a parser of its choice and owns it.
#pragma once

#include <string>
#include <vector>

namespace jme {

struct xml_node {
    std::string name;
    std::string text;  ///< an element's content or an attribute's value, with all references resolved
    std::vector<xml_node> attributes;
    std::vector<xml_node> children;
};

}  // namespace jme
