#pragma once
// The services entry point: the connection state and the data service access.
// get_data_service, ensure_pybo_project, get_pybo_connection_selection, reset_pybo_project.

#include "quarlo_ui/services/db.h"
