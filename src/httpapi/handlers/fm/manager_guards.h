// The shared file kit's guards (httpapi/handlers/filekit/guards.h), named
// as the file manager's own: what fm's files include, and what older
// callers of fm::RootAllows and its kind still include.
#pragma once

#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/manager_access.h"
