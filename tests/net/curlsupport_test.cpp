// The shared pieces: server texts, URL path encoding, and the trace masking.
#include "net/curlsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::net {
namespace {

// Checks text helpers without a network: splitting a server text into host and port,
// percent-encoding a path, masking a trace and wording the line for a stalled transfer. The masker
// and the watch keep state. They are fed libcurl debug events in the order a session produces
// them, and what one event yields can depend on those before it, so the order of calls is part of
// what is tested.
TEST(ServerText, SplitsHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    long port;
  };
  // Rows without a port expect 22, the default passed in the call below. Brackets stay in the
  // host, so the colons inside them are not taken for the port separator. 65536 is one past the
  // largest 16-bit port, and 0 is refused as well.
  const Case cases[] = {
      {"files.example", true, "files.example", 22},
      {"10.1.2.3:2222", true, "10.1.2.3", 2222},
      {"[::1]:23", true, "[::1]", 23},
      {"[::1]", true, "[::1]", 22},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:2x", false, "", 0},
      {"user@host", false, "", 0},
      {"host/path", false, "", 0},
      {"host name", false, "", 0},
      {"host#x", false, "", 0},
      {"", false, "", 0},
      {":22", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    long port = 0;
    EXPECT_EQ(SplitServerText(c.text, 22, host, port), c.ok) << c.text;
    // A refused text is judged by the return value alone; the empty host and zero port in those
    // rows are fillers.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(PathEncoding, KeepsSlashesAndEncodesTheRest) {
  EXPECT_EQ(EncodePathSegments("a b/c#d"), "a%20b/c%23d");
  // The input counts as raw text, so its percent sign becomes %25. A bare question mark would
  // start the query part of a URL, hence %3F.
  EXPECT_EQ(EncodePathSegments("/abs/~/x?y%z"), "/abs/~/x%3Fy%25z");
  EXPECT_EQ(EncodePathSegments(""), "");
  // Bytes above 0x7F are encoded one by one, with no need for valid UTF-8. Where char is signed
  // they are negative, so the hex digits must come from the unsigned value.
  EXPECT_EQ(EncodePathSegments("\xE9t\xE9"), "%E9t%E9");
}

TEST(TraceMasker, HidesFtpPassword) {
  TraceMasker masker;
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "USER station\r\n"), "> USER station\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "PASS s3cr@t:x\r\n"), "> PASS ****\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_IN, "230 Login successful.\r\n"),
            "< 230 Login successful.\r\n");
  // Transferred content yields no trace text at all, unlike the protocol lines above.
  EXPECT_EQ(masker.Filter(CURLINFO_DATA_IN, "file data"), "");
}

TEST(TraceMasker, HidesSmtpAuthExchangeUntilTheChallengesStop) {
  TraceMasker masker;
  // AUTH LOGIN: the user name and password each answer a 334 challenge.
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"), "> AUTH LOGIN\r\n");
  // The result is ignored, but the call matters: this 334 is what makes the masker hide the next
  // line sent.
  masker.Filter(CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "c3RhdGlvbg==\r\n"), "> ****\r\n");
  masker.Filter(CURLINFO_HEADER_IN, "334 UGFzc3dvcmQ6\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "c2VjcmV0\r\n"), "> ****\r\n");
  // A reply other than 334 ends the exchange, so MAIL FROM is shown in full again.
  masker.Filter(CURLINFO_HEADER_IN, "235 2.7.0 Authentication successful\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "MAIL FROM:<a@b>\r\n"), "> MAIL FROM:<a@b>\r\n");
  // AUTH PLAIN with the initial response on the line itself.
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "AUTH PLAIN AHN0YXRpb24Ac2VjcmV0\r\n"),
            "> AUTH PLAIN ****\r\n");
  // A failed login ends the hiding just as a successful one does.
  masker.Filter(CURLINFO_HEADER_IN, "535 5.7.8 Authentication credentials invalid\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_HEADER_OUT, "QUIT\r\n"), "> QUIT\r\n");
  EXPECT_EQ(masker.Filter(CURLINFO_TEXT, "Connected"), "* Connected\n");
}

}  // namespace
}  // namespace tolvane::net

namespace tolvane::net {
namespace {

// The line of a stalled transfer names what it was doing when bytes stopped.
TEST(TransferWatch, StallLineNamesThePhase) {
  struct Event {
    curl_infotype type;
    const char* data;
  };
  struct Case {
    const char* service;
    std::vector<Event> events;
    const char* line;
  };
  // Connection attempts reported as text do not count as protocol traffic, so they keep the "no
  // connection" wording. "250-" opens a multi-line reply; the reply is complete at "250 ". A reply
  // with no command before it is the greeting, and TLS bytes sent after it leave the phase as it
  // was.
  const Case cases[] = {
      {"FTP", {}, "FTP: no connection within 30 s"},
      {"FTP", {{CURLINFO_TEXT, "Trying 127.0.0.1:21..."}}, "FTP: no connection within 30 s"},
      {"FTP",
       {{CURLINFO_HEADER_IN, "220 ready\r\n"}, {CURLINFO_HEADER_OUT, "USER station\r\n"}},
       "FTP stalled: no byte moved for 60 s waiting for the reply to USER"},
      {"FTP",
       {{CURLINFO_HEADER_OUT, "USER station\r\n"},
        {CURLINFO_HEADER_IN, "331 password\r\n"},
        {CURLINFO_HEADER_OUT, "PASS s3cret\r\n"}},
       "FTP stalled: no byte moved for 60 s waiting for the reply to PASS"},
      {"FTP",
       {{CURLINFO_HEADER_OUT, "CWD data\r\n"},
        {CURLINFO_HEADER_IN, "250-first\r\n"},
        {CURLINFO_HEADER_IN, "250 done\r\n"}},
       "FTP stalled: no byte moved for 60 s after the reply to CWD"},
      {"FTP",
       {{CURLINFO_HEADER_OUT, "RETR a.bin\r\n"}, {CURLINFO_HEADER_IN, "150 opening\r\n"}},
       "FTP stalled: no byte moved for 60 s waiting for the data of RETR"},
      {"FTP",
       {{CURLINFO_HEADER_OUT, "RETR a.bin\r\n"},
        {CURLINFO_HEADER_IN, "150 opening\r\n"},
        {CURLINFO_DATA_IN, "abc"}},
       "FTP stalled: no byte moved for 60 s receiving the data of RETR"},
      {"FTP",
       {{CURLINFO_HEADER_OUT, "STOR a.bin\r\n"},
        {CURLINFO_HEADER_IN, "150 go\r\n"},
        {CURLINFO_DATA_OUT, "abc"}},
       "FTP stalled: no byte moved for 60 s sending the data of STOR"},
      // The continuation lines of AUTH are secrets: the phase stays AUTH.
      {"Mail",
       {{CURLINFO_HEADER_OUT, "AUTH LOGIN\r\n"},
        {CURLINFO_HEADER_IN, "334 VXNlcm5hbWU6\r\n"},
        {CURLINFO_HEADER_OUT, "RETR\r\n"}},
       "Mail stalled: no byte moved for 60 s waiting for the reply to AUTH"},
      {"Mail",
       {{CURLINFO_HEADER_OUT, "DATA\r\n"},
        {CURLINFO_HEADER_IN, "354 go ahead\r\n"},
        {CURLINFO_DATA_OUT, "Subject: x\r\n\r\nbody\r\n"}},
       "Mail stalled: no byte moved for 60 s sending the data of DATA"},
      {"Mail",
       {{CURLINFO_HEADER_IN, "220 hello\r\n"}, {CURLINFO_SSL_DATA_OUT, "\x16\x03\x01"}},
       "Mail stalled: no byte moved for 60 s after the reply to the greeting"},
  };
  for (const Case& c : cases) {
    TransferWatch watch(c.service);
    // The first number is the limit for a silent connection, the second the one for getting
    // connected; both appear in the expected lines.
    watch.SetLimits(60, 30);
    std::string printed;
    for (const Event& e : c.events) printed += watch.Observe(e.type, e.data);
    EXPECT_EQ(watch.StallLine(), c.line) << c.line;
    // Observe returns trace text, so it must mask as well. The row that sends PASS gives this
    // check its force.
    EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::net
