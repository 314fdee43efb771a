#pragma once

#include "base/error.h"

namespace common::db {

// Whether an error (as the driver passes on the server's and its own texts)
// means the connection to the server is lost or unusable, so that work which
// otherwise passes over errors must stop.
bool IsConnectionError(const base::Error& err);

// Whether an error of a write reports only what the server refused of a
// batch it ran: write errors of single documents (a duplicate key, a failed
// validation, a document that could not be sent) or a write concern error.
// Any other error (a connection that could not be made or was lost, a
// command refused as a whole, a reply that could not be read) means that the
// batch did not run, or that nobody knows whether it did. Told by the
// driver's error details, never by the text.
bool IsWriteError(const base::Error& err);

// What an insert error means for work that passes over the errors of single
// documents: the error itself when the work must stop on it (under
// stopOnError, a connection error, or a batch that did not run), else none,
// and the caller logs it and goes on.
base::Error FilterError(bool stopOnError, const base::Error& err);

// Of the errors of two sends of one call, the one to report: a batch that did
// not run outweighs write errors; otherwise the first.
base::Error WorseInsertError(const base::Error& first, const base::Error& second);

}  // namespace common::db
