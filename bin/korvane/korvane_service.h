// korvane_service.h: korvane.exe as the Windows service "Korvane", and its
// registration from the command line.
//
// The service runs "korvane.exe --as-service" as LocalSystem, started
// automatically; it uses the machine's data folder (korvane_machine.h),
// writes its log to the file "log\korvane.log" there (korvane_logfile.h)
// and its start, stop and fatal errors to the Application event log under
// the source "Korvane". Other platforms have no such service (there it is
// the systemd unit): these operations say so and return 1.
#pragma once

// korvane_service_run hands the process to the service control manager
// (--as-service) and runs the tunnel under it until it is stopped; it runs
// korvane_init itself. It returns the process's exit status: 1 after a
// message on standard error when the process was not started by the
// service control manager. Windows: a stop or a failure that should not be
// retried ends the process from the service's thread once it has been
// reported; a failure of the running tunnel ends it without a report, as a
// failure, so that the service control manager's recovery actions start it
// again.
int korvane_service_run(void);

// korvane_service_install registers the service (or updates its
// registration) with its recovery actions and the event log's source, for
// this korvane.exe, with "-b <band>" when -b was given (band_uuid_opt);
// korvane_service_remove stops it, waits for its process to end and
// removes it and the event source. Both need the administrators' rights.
// They return the exit status: 0, or 1 after a message on standard error.
int korvane_service_install(void);
int korvane_service_remove(void);
