// The sink_ftp node in lane sessions against the real vsftpd (FTP, FTPS) and sshd (SFTP):
// every payload format read back from the server's folder, write modes, the checks before any
// row, retries, the host-key refusal, and an upload cut off halfway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include "connectors/remote_servers.h"
#include "engine/engine_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Forwards TCP connections, one after the other, to a target port on loopback and cuts both ends
// of a connection once its client has sent `limit` bytes: a connection lost mid-transfer.
class CuttingProxy {
 public:
  // The address is zeroed and its port left at 0, so the kernel picks a free one and getsockname
  // reads it back for port(). The thread starts last because serve() needs the listening socket.
  CuttingProxy(std::uint16_t target, std::size_t limit) : target_(target), limit_(limit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag stops both loops, the shutdown wakes a waiting poll or accept, and
  // the join comes before the close so that the thread never uses a descriptor number that has
  // been closed and perhaps reused.
  ~CuttingProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd l{listener_, POLLIN, 0};
      // The 100 ms timeout lets the loop look at stop_ again even when no client connects.
      if (::poll(&l, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      forward(client);
    }
  }
  // Runs on the serving thread until the connection ends, so a second client waits in the listen
  // backlog. The count starts at zero for each connection, and only bytes from the client count
  // towards the limit; replies from the server are free.
  void forward(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::size_t sent = 0;
    char buf[16384];
    while (!stop_ && sent < limit_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      // Any event counts, including a hang-up or an error: recv then returns 0 or less and the
      // loop ends.
      if (p[0].revents) {
        // The read is capped at what is left of the limit, so the cut falls on an exact byte. With
        // a limit of 300000 and full reads, 18 reads of 16384 give 294912 and the next takes at
        // most 5088.
        const ssize_t n = ::recv(client, buf, std::min(sizeof buf, limit_ - sent), 0);
        if (n <= 0) break;
        ::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        sent += static_cast<std::size_t>(n);
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }
  std::uint16_t target_;
  std::size_t limit_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Unpacks in a single call into a fixed 1 MiB buffer, so it suits small test payloads only. The
// string is then cut to the number of bytes zlib produced.
std::string gunzip_text(const std::string& gz) {
  std::string out(1 << 20, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Puts the low byte first: U+00EB becomes EB 00. No byte order mark is added, so the expected text
// has to prepend FF FE itself.
std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Runs the node between a row source and a collector against live servers, and checks the outcome
// on the local disk. This works because folder_ is both the remotePath given to the node and a
// directory this process can read.
class SinkFtpNode : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto found = connectors::test::remote_servers_from_env();
    // GTEST_FAIL returns from SetUp, and a fatal failure there keeps the test body from running
    // without servers.
    if (!found) GTEST_FAIL() << "the FTP/SFTP test peers are not running: source scripts/test-services.sh start";
    servers_ = *found;
    std::random_device rd;
    // A random name per test keeps leftovers and parallel runs apart, which the checks on names()
    // depend on.
    folder_ = servers_.root + "/sk" + std::to_string(rd()) + std::to_string(rd());
    fs::create_directories(folder_);
    // The server writes as its own login user, who needs rights on a directory that this process
    // has just created.
    own(folder_);
    // Pointing HOME at a temporary directory makes the SFTP host-key check read the known_hosts
    // file written below, not that of whoever runs the tests.
    home_env_ = std::make_unique<velmora::test::ScopedEnv>("HOME", home_.str());
    ca_env_ = std::make_unique<velmora::test::ScopedEnv>("SSL_CERT_FILE", servers_.ca_file);
    fs::create_directories(home_.path() / ".ssh");
    std::ofstream(home_.path() / ".ssh" / "known_hosts") << servers_.known_hosts_line << "\n";
  }
  // The error_code overload keeps a failed clean-up from throwing out of the fixture.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Best effort: an unknown user is skipped and a refused chown is ignored, as happens when the
  // tests run without root rights.
  void own(const fs::path& p) const {
    if (passwd* pw = ::getpwnam(servers_.user.c_str())) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }
  // FTP and FTPS share one port and differ only in protocol and host name; SFTP has a port of its
  // own.
  Json resource(const std::string& protocol) const {
    return Json{{"protocol", protocol},
                {"host", protocol == "ftps" ? "localhost" : servers_.host},
                {"port", protocol == "sftp" ? servers_.sftp_port : servers_.ftp_port},
                {"user", servers_.user},
                {"password", servers_.password}};
  }
  // Runs one lane, src to s to c, to its end. A null resource leaves the key out of the spec
  // altogether, which differs from an empty object: the first case of ChecksBeforeAnyRow needs the
  // former. Retry settings travel in config, not in props.
  Result<SessionNodeStats> write(Json rows, Json props, Json resource_json, Json config = Json::object()) {
    Json spec{{"props", std::move(props)}, {"config", std::move(config)}};
    if (!resource_json.is_null()) spec["resource"] = std::move(resource_json);
    return run_session(lane("L",
                            {node("src", "test_rows", {{"rows", std::move(rows)}}),
                             node("s", "sink_ftp", Json::object(), std::move(spec)), node("c", "test_collector")},
                            {edge("src", "output", "s", "input"), edge("s", "output", "c", "input")}));
  }
  // A missing file reads as an empty string, so comparing with "" does not prove that the file
  // exists.
  std::string server_file(const std::string& name) const {
    std::ifstream in(fs::path(folder_) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Hands the file to the server's user, so that the node can later replace or extend it through
  // the server.
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(fs::path(folder_) / name, std::ios::binary) << content;
    own(fs::path(folder_) / name);
  }
  // Sorted because directory iteration has no fixed order. Temporary files and files in subfolders
  // are listed too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }

  connectors::test::RemoteServers servers_;
  std::string folder_;
  // Declared before home_env_, so it is destroyed after it and the directory outlives the variable
  // that points to it.
  velmora::test::TempDir home_;
  std::unique_ptr<velmora::test::ScopedEnv> home_env_;
  std::unique_ptr<velmora::test::ScopedEnv> ca_env_;
};

// The values force the awkward paths of the writers: a non-ASCII letter, a comma and quotes that
// need escaping, and both a whole and a fractional number.
const Json kUploadRows = Json::array({{{"name", "Zoë"}, {"qty", 2}}, {{"name", "a,\"b\""}, {"qty", 1.5}}});

// The expected bytes also pin options that do not change the output: the JSON case asks for an
// indent of 4 but expects two spaces, and the raw_field case asks for ascii but expects Zoë in
// UTF-8.
TEST_F(SinkFtpNode, EveryFormatArrivesByteForByte) {
  struct Case {
    std::string protocol;
    Json props;
    std::string file;
    std::string bytes;  // empty: checked apart
  } cases[] = {
      {"ftp", {{"fileFormat", "csv"}}, "out.csv", "name,qty\nZoë,2\n\"a,\"\"b\"\"\",1.5\n"},
      {"ftps", {{"fileFormat", "tsv"}, {"lineEnding", "crlf"}}, "out.tsv",
       "name\tqty\r\nZoë\t2\r\n\"a,\"\"b\"\"\"\t1.5\r\n"},
      {"sftp", {{"format", "json"}, {"jsonIndent", "4"}}, "out.json",
       "[\n{\n  \"name\": \"Zoë\",\n  \"qty\": 2\n},\n{\n  \"name\": \"a,\\\"b\\\"\",\n  \"qty\": 1.5\n}\n]\n"},
      {"ftp", {{"fileFormat", "json"}, {"jsonStructure", "lines"}}, "out.jsonl",
       "{\"name\":\"Zoë\",\"qty\":2}\n{\"name\":\"a,\\\"b\\\"\",\"qty\":1.5}\n"},
      {"sftp", {{"fileFormat", "xml"}}, "out.xml",
       "<records>\n  <record><name>Zoë</name><qty>2</qty></record>\n  <record><name>a,&quot;b&quot;</name><qty>1.5</qty>"
       "</record>\n</records>\n"},
      {"ftps", {{"fileFormat", "csv"}, {"encoding", "UTF_16"}, {"writeHeader", false}}, "out16.csv",
       "\xFF\xFE" + utf16le(u"Zo\u00EB,2\n\"a,\"\"b\"\"\",1.5\n")},
      {"sftp", {{"writeMode2", "raw_field"}, {"rawField", "name"}, {"encoding", "ascii"}}, "raw.txt", "Zoë\na,\"b\"\n"},
      {"ftp", {{"fileFormat", "jsonl"}, {"compression", "gzip"}}, "out.jsonl.gz", ""},
      {"sftp", {{"fileFormat", "excel"}, {"compression", "zip"}}, "out.xlsx.zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.file);
    Json props = c.props;
    props["remotePath"] = folder_;
    // The node adds the compression suffix itself, so it is cut from the name passed in:
    // out.jsonl.gz is requested as out.jsonl, while out.csv stays as it is.
    props["fileName"] = c.file.ends_with(".gz") || c.file.ends_with(".zip") ? c.file.substr(0, c.file.rfind('.')) : c.file;
    // The collector is shared by all runs of the loop; without clearing it, the check for exactly
    // one row would fail from the second case on.
    sink().clear();
    auto r = write(kUploadRows, props, resource(c.protocol));
    ASSERT_TRUE(r) << r.error();
    const std::string got = server_file(c.file);
    // Compressed results have no fixed bytes in the table: gzip is unpacked and compared in full,
    // while for zip only the leading PK signature is checked.
    if (!c.bytes.empty()) EXPECT_EQ(got, c.bytes);
    else if (c.file.ends_with(".gz")) EXPECT_EQ(gunzip_text(got), "{\"name\":\"Zoë\",\"qty\":2}\n{\"name\":\"a,\\\"b\\\"\",\"qty\":1.5}\n");
    else EXPECT_EQ(got.substr(0, 2), "PK");
    auto rows = sink().rows_of("c");
    // By default the node emits one status row per run, not one per input row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_field(rows[0], "status"), "ok");
    EXPECT_EQ(int_field(rows[0], "rows_written"), 2);
    // Compared with the size of the file on the server, so for compressed output it is the size
    // after compression.
    EXPECT_EQ(int_field(rows[0], "bytes_written"), static_cast<std::int64_t>(got.size()));
    EXPECT_EQ(text_field(rows[0], "file_path"), folder_ + "/" + c.file);
    EXPECT_EQ(text_field(rows[0], "file_name"), c.file);
    EXPECT_EQ(text_field(rows[0], "error_message"), "");
  }
  EXPECT_THAT(logs("info"), ::testing::Contains(StartsWith("FTP: writing " + folder_ + "/out.xlsx.zip (")));
  // Atomic uploads leave no temporary file behind.
  for (const std::string& n : names()) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

// The loop order counts: with data.csv and data_1.csv in place, the FTP run takes data_2.csv, and
// since that file stays, the SFTP run must move on to data_3.csv.
TEST_F(SinkFtpNode, WriteModesNewErrorAndAppend) {
  put("data.csv", "old\n");
  put("data_1.csv", "old\n");
  for (const std::string protocol : {"ftp", "sftp"}) {
    SCOPED_TRACE(protocol);
    sink().clear();
    Json props{{"remotePath", folder_}, {"fileName", "data.csv"}, {"writeMode", "new"}};
    ASSERT_TRUE(write(kUploadRows, props, resource(protocol)));
    const std::string expected = protocol == "ftp" ? "data_2.csv" : "data_3.csv";
    EXPECT_EQ(text_field(sink().rows_of("c")[0], "file_name"), expected);
    EXPECT_EQ(server_file(expected), "name,qty\nZoë,2\n\"a,\"\"b\"\"\",1.5\n");

    props["writeMode"] = "error";
    // Retries are configured, yet the exact match leaves no room for an "(after 3 retries)"
    // ending: an existing file is a final refusal, not a passing fault.
    auto refused = write(kUploadRows, props, resource(protocol), Json{{"advanced", {{"onError", "retry_handler"}, {"retryCount", "3"}, {"retryDelaySec", "0"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Node s failed: sink_ftp s: the remote file '" + folder_ + "/data.csv' already exists (write mode: Error)");
  }
  EXPECT_EQ(server_file("data.csv"), "old\n");

  // Append: the header only into a missing or empty file.
  put("app.csv", "name,qty\n");
  // The file already holds the header, so only the two data rows may be added. The retry settings
  // are there to provoke the warning checked below, which appears even though the upload succeeds.
  ASSERT_TRUE(write(kUploadRows, {{"remotePath", folder_}, {"fileName", "app.csv"}, {"writeMode", "append"}}, resource("sftp"),
                    Json{{"advanced", {{"onError", "retry_handler"}, {"retryCount", "2"}, {"retryDelaySec", "0"}}}}));
  EXPECT_EQ(server_file("app.csv"), "name,qty\nZoë,2\n\"a,\"\"b\"\"\",1.5\n");
  EXPECT_THAT(logs("warn"), ::testing::Contains(
                                "The upload is not retried in append mode: a transfer interrupted halfway would be appended twice"));
  ASSERT_TRUE(write(kUploadRows, {{"remotePath", folder_}, {"fileName", "fresh.csv"}, {"writeMode", "append"}}, resource("ftp")));
  EXPECT_EQ(server_file("fresh.csv"), "name,qty\nZoë,2\n\"a,\"\"b\"\"\",1.5\n");
}

// Most cases pass an empty resource without host or login, so the refusal has to come from the
// settings alone. Of the two permission cases, 888 has digits outside octal, while 10000 is valid
// octal but one above the highest mode, 7777.
TEST_F(SinkFtpNode, ChecksBeforeAnyRow) {
  struct Case {
    Json props;
    Json resource;
    std::string error;
  } cases[] = {
      {{{"fileName", "x.csv"}}, nullptr, "no FTP resource configured (select a connection in the node panel)"},
      {{{"remotePath", "/out/"}}, Json::object(), "no file name: set the remote directory and the file name"},
      {{{"fileName", "x"}, {"fileFormat", "parquet"}}, Json::object(),
       "file format 'parquet' is not available — choose csv, tsv, json, jsonl, xml or excel"},
      {{{"fileName", "x"}, {"compression", "bz2"}}, Json::object(), "compression 'bz2' is not available — choose none, gzip or zip"},
      {{{"fileName", "x"}, {"writeMode", "append"}, {"fileFormat", "json"}}, Json::object(),
       "append works with CSV, TSV and JSON Lines, without ZIP (here: json)"},
      {{{"fileName", "x"}, {"writeMode", "append"}, {"writeMode2", "raw_field"}, {"compression", "zip"}}, Json::object(),
       "append works with CSV, TSV and JSON Lines, without ZIP (here: csv + zip)"},
      {{{"fileName", "x"}, {"filePermissions", "888"}}, Json::object(),
       "file permissions '888' are not a valid octal mode (e.g. 644)"},
      {{{"fileName", "x"}, {"filePermissions", "10000"}}, Json::object(),
       "file permissions '10000' are not a valid octal mode (e.g. 644)"},
      {{{"fileName", "x"}}, {{"protocol", "FTP"}}, "Protocol 'FTP' not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = write(kUploadRows, c.props, c.resource);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Node s failed: sink_ftp s: " + c.error);
  }
}

// A retryCount of 2 means three attempts in all: one warning before each retry, then the final
// error with the retry count at its end. The zero delay keeps the test quick.
TEST_F(SinkFtpNode, RetriesTheConnectionThenGivesUp) {
  Json res = resource("ftp");
  res["password"] = "wrong-password";
  auto r = write(kUploadRows, {{"remotePath", folder_}, {"fileName", "r.csv"}}, res,
                 Json{{"advanced", {{"onError", "retry_handler"}, {"retryCount", "2"}, {"retryDelaySec", "0"}}}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Node s failed: sink_ftp s: FTP login: "));
  EXPECT_THAT(r.error(), ::testing::EndsWith(" (after 2 retries)"));
  auto warns = logs("warn");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[0], StartsWith("Connection failed: FTP login: "));
  EXPECT_THAT(warns[1], ::testing::EndsWith(" — retry 2/2 in 0 s"));
  EXPECT_TRUE(names().empty());
}

// Undoes the known_hosts entry from SetUp. An unknown host must be refused, not accepted on first
// use, and before anything is written.
TEST_F(SinkFtpNode, UnknownSftpHostIsRefused) {
  fs::remove(home_.path() / ".ssh" / "known_hosts");
  auto r = write(kUploadRows, {{"remotePath", folder_}, {"fileName", "k.csv"}}, resource("sftp"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("is not in "));
  EXPECT_TRUE(names().empty());
}

// The connection drops while the file is being written: the final name never appears.
TEST_F(SinkFtpNode, ConnectionLostMidUploadLeavesNoFileUnderTheFinalName) {
  // The padding alone comes to 20000 * 100 = 2000000 bytes, far above the 300000 the proxy lets
  // through, so the cut is certain to fall inside the upload.
  Json rows = Json::array();
  for (int i = 0; i < 20000; ++i) rows.push_back({{"n", i}, {"pad", std::string(100, 'x')}});
  // The existence check moves a few kilobytes and passes; the upload is cut after 300 kB.
  CuttingProxy proxy(servers_.sftp_port, 300000);
  // Keeps everything from the first space on, that is the key without its host name. The entry is
  // written again under the proxy's address, in the bracketed form known_hosts uses for other
  // ports; otherwise the host-key check would fail before the upload starts.
  const std::string key = servers_.known_hosts_line.substr(servers_.known_hosts_line.find(' '));
  std::ofstream(home_.path() / ".ssh" / "known_hosts") << "[127.0.0.1]:" << proxy.port() << key << "\n";
  Json res = resource("sftp");
  res["port"] = proxy.port();
  auto r = write(rows, {{"remotePath", folder_}, {"fileName", "big.csv"}}, res);
  ASSERT_FALSE(r);
  // The prefix shows that the failure came while writing, not while connecting. Only the final
  // name is checked afterwards, so a partial file under another name would not fail the test.
  EXPECT_THAT(r.error(), StartsWith("Node s failed: sink_ftp s: writing '" + folder_ + "/big.csv' failed: "));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "big.csv"));
}

// JSON and XML still get their opening and closing lines, so the result parses as an empty list.
// CSV comes out with zero bytes, without even a header.
TEST_F(SinkFtpNode, AnEmptyInputStillWritesAFile) {
  for (const auto& [format, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"json", "[\n]\n"}, {"xml", "<records>\n</records>\n"}, {"csv", ""}}) {
    sink().clear();
    ASSERT_TRUE(write(Json::array(), {{"remotePath", folder_}, {"fileName", "e." + format}, {"fileFormat", format}},
                      resource("sftp")));
    // Needed for CSV, whose expected content is empty: server_file would return the same for a
    // missing file.
    EXPECT_TRUE(fs::exists(fs::path(folder_) / ("e." + format)));
    EXPECT_EQ(server_file("e." + format), bytes);
    EXPECT_EQ(int_field(sink().rows_of("c")[0], "rows_written"), 0);
  }
}

// In this mode the collector receives the two input rows in place of the single status row, and
// rows_out counts them accordingly.
TEST_F(SinkFtpNode, PassthroughForwardsTheInput) {
  auto r = write(kUploadRows, {{"remotePath", folder_}, {"fileName", "p.csv"}, {"outputMode", "passthrough"}}, resource("ftp"));
  ASSERT_TRUE(r);
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text_field(rows[0], "name"), "Zoë");
  EXPECT_EQ(r->at("s").rows_out, 2u);
  EXPECT_EQ(r->at("s").rows_in, 2u);
}

}  // namespace
}  // namespace velmora::engine::test
