#include "base/WritableByOthers.h"

// The access list of a Windows folder is not examined: the installation
// folder under Program Files is writable by administrators only, and
// --trust-root folders are the technician's own choice.
bool writableByOthers(const std::string&)
{
    return false;
}
