#pragma once
// How a transport failure of libcurl becomes a failure kind. Kept apart from the
// request code so that the mapping can be checked without provoking each failure.
#include "net/http.h"

namespace net {

struct TransferProgress {
  bool tcp_connected = false;   // the TCP connection was established
  bool headers_received = false;
};

// curl_code is a CURLcode, os_errno what CURLINFO_OS_ERRNO reported.
FailureKind ClassifyCurlFailure(int curl_code, long os_errno, const TransferProgress& progress);

}  // namespace net
