// libxml2, which reads the descriptors of Parallels disks. It is loaded at run time on first use and stays loaded; only
// the functions below are called, and none that changes state which the host may share with the library.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>
#include <libxml/xpath.h>

namespace morvantile {

struct XmlFunctions {
    decltype(xmlReadMemory)* readMemory = nullptr;
    decltype(xmlXPathNewContext)* newContext = nullptr;
    decltype(xmlXPathEval)* eval = nullptr;
    decltype(xmlXPathFreeContext)* freeContext = nullptr;
    decltype(xmlXPathFreeObject)* freeObject = nullptr;
    decltype(xmlFreeDoc)* freeDoc = nullptr;
    decltype(xmlStrEqual)* strEqual = nullptr;
};

// The functions, loading the library when no earlier call has. Null when it, or one of them, cannot be found; a later
// call tries again. Any thread may call.
const XmlFunctions* ParallelsLoadXmlLibrary();

}  // namespace morvantile
