// The input of the statistics: one parsed access-log line and the dimensions
// derived from it before it is counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace nv::webstats {

// The time of a record whose timestamp could not be read; such records are
// dropped before they reach the rings.
inline constexpr TimePoint kNoTime = TimePoint::min();

// One parsed request.
struct Record {
  TimePoint Time = kNoTime;  // UTC
  std::string Host;
  std::string AppID;
  std::string RequestID;
  std::string RemoteAddr;
  std::string Method;
  std::string URI;
  std::string Path;
  std::string Query;
  int Status = 0;
  int64_t Bytes = 0;
  double RequestTime = 0;  // seconds
  std::string SSLProtocol;
  std::string UserAgent;
  std::string Referer;
  std::string RemoteUser;
  std::string SSLCipher;
  std::string CacheStatus;
  std::string ContentType;
  std::string ServerProtocol;
  std::string Source;  // the log file the line came from
};

// A record with every dimension the panels group by. An empty text means
// "no value".
struct Observation {
  const Record* rec = nullptr;  // owned by the ingest batch
  uint64_t visitorHash = 0;     // 0: no visitor
  bool notFound = false;
  bool failed = false;
  bool isStatic = false;
  int hour = -1;  // UTC hour of day of the record's time
  std::string browser;
  std::string os;
  std::string country;
  std::string asn;
  std::string referrer;
  std::string refSite;
  std::string mime;
  std::string tls;
  std::string utm;
  std::string remoteUser;
  std::string cacheStatus;
  std::string visitorDay;
};

}  // namespace nv::webstats
