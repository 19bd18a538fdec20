// The dependency graph's sources: descriptors, bundle archives, the device's services and the
// portal's bundles, and the merge rules of the three maps.
#include "device/portal/graph.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/portal/resolve_env.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "support/golden.hpp"
#include "util/archive.hpp"

namespace zarn::device::portal {
namespace {

// The kind picks how a source reaches the Resolution. Yaml text is handed straight to ProcessYaml,
// while Capability and Portal texts are first set as a fake server's answer and then fetched by
// ProcessPlatformCapability or CheckVundPortal.
enum class Kind { Yaml, Capability, Portal };
struct Source {
  Kind kind;
  std::string text;
};

std::string presence(Presence p) {
  switch (p) {
    case Presence::Device:
      return "device";
    case Presence::Portal:
      return "portal";
    case Presence::LocalArchive:
      return "local";
  }
  return "?";
}

// The maps in one text each: nodes as "name presence status file [deps] type/cpuarch",
// provisions as "id<-bundle@version", declarations as "id required min<-bundle".
struct Maps {
  std::vector<std::string> nodes, provisions, dependencies;
};
// Text in place of the structs lets EXPECT_EQ print the entries that differ. The lines keep the
// iteration order of the graph's maps, so the expected lists have to be written in that order, by
// ascending name or id; an empty id comes before t1.
Maps describe(const DependencyGraph& g) {
  Maps m;
  for (const auto& [name, n] : g.nodes) {
    std::string deps;
    // The comma goes in front of an id once deps holds something, so an empty id at the end still
    // shows: t1 to t5 followed by an item without id give "t1,t2,t3,t4,t5,".
    for (const auto& d : n.app.dependsOn) deps += (deps.empty() ? "" : ",") + d.Id;
    // An empty field leaves its blanks in place: a device node without a file name reads "dev
    // device 0  [] /" with two blanks, and a missing type and cpuarch leave the bare slash.
    m.nodes.push_back(name + " " + presence(n.presence) + " " + std::to_string(n.status) + " " + n.fileName + " [" +
                      deps + "] " + n.app.type + "/" + n.app.cpuarch);
  }
  for (const auto& [id, p] : g.provisions) {
    // An empty version is dropped together with its @, so "p<-a" is a provider that named none.
    const std::string& v = p.providedSvc.Version;
    m.provisions.push_back(id + "<-" + p.containedIn + (v.empty() ? "" : "@" + v));
  }
  for (const auto& [id, d] : g.dependencies) {
    m.dependencies.push_back(id + " " + d.dependsOnSvc.Required + " " + std::to_string(d.dependsOnSvc.MinApiVersion) +
                             "<-" + d.containedIn);
  }
  return m;
}

using V = std::vector<std::string>;

TEST(DependencyGraph, SourcesFillTheThreeMaps) {
  // PORTAL_DB and DEVICE_DB both describe a bundle db that provides sql. They differ in the
  // version (1 at the portal, dev on the device) and in the dependency on log, which the device's
  // text lacks, so the result shows which source won in each map.
  const std::string PORTAL_DB = R"([{"_links": {"package": "/b/db.tar"}, "id": "1", "name": "db",
      "metadata": {"app": {"type": "paas", "depends-on": {"services": [{"id": "log", "required": "true"}]}},
                   "service-bundle": {"provides": [{"id": "sql", "api-version": 1, "version": "1"}]}}}])";
  const std::string DEVICE_DB = R"({"compute_nodes": [{"installed_services": [
      {"id": "db", "status": "RUNNING", "provides": [{"id": "sql", "version": "dev"}]}]}]})";
  struct Case {
    const char* name;
    std::vector<Source> sources;
    Maps want;
  };
  // In the spellings case 2 and "2" give 2, while "2.0", 2.5 and a missing value give 0. Required
  // is kept as text: the quoted "True" is not turned into "true", an unquoted yes comes out as
  // true, and a missing one stays empty. A list item that is plain text is skipped, but a map
  // without an id is declared under the empty id.
  const std::vector<Case> cases = {
      {"no app section, no depends-on, services no list",
       {{Kind::Yaml, "info: {name: a}\n"},
        {Kind::Yaml, "info: {name: b}\napp: {type: docker, cpuarch: arm64}\n"},
        {Kind::Yaml, "info: {name: c}\napp: {depends-on: {services: {id: x}}}\n"},
        {Kind::Yaml, "info: {name: d}\napp: {depends-on: [x]}\n"}},
       {V{"a local -1 a.tar [] /", "b local -1 a.tar [] docker/arm64", "c local -1 a.tar [] /",
          "d local -1 a.tar [] /"},
        {},
        {}}},
      {"required and min-api-version spellings",
       {{Kind::Yaml, R"(info: {name: a}
app:
  cpuarch: 64
  depends-on:
    services:
      - {id: t1, required: true, min-api-version: 2}
      - {id: t2, required: "true", min-api-version: "2"}
      - {id: t3, required: "True", min-api-version: "2.0"}
      - {id: t4, required: false, min-api-version: 2.5}
      - {id: t5}
      - just a text
      - {required: yes}
)"}},
       {V{"a local -1 a.tar [t1,t2,t3,t4,t5,] /"},
        {},
        V{" true 0<-a", "t1 true 2<-a", "t2 true 2<-a", "t3 True 0<-a", "t4 false 0<-a", "t5  0<-a"}}},
      {"the first declaration and the first provider stay",
       {{Kind::Yaml,
         "info: {name: a}\napp: {depends-on: {services: [{id: s, required: true}]}}\n"
         "service-bundle: {provides: [{id: p}]}\n"},
        {Kind::Yaml,
         "info: {name: b}\napp: {depends-on: {services: [{id: s, required: false}]}}\n"
         "service-bundle: {provides: [{id: p}, {id: q}]}\n"}},
       {V{"a local -1 a.tar [s] /", "b local -1 a.tar [s] /"}, V{"p<-a", "q<-b"}, V{"s true 0<-a"}}},
      {"a device service replaces the providers",
       {{Kind::Yaml, "info: {name: a}\nservice-bundle: {provides: [{id: sql}]}\n"},
        {Kind::Yaml, "info: {name: b}\nservice-bundle: {provides: [{id: sql}]}\n"},
        {Kind::Capability, R"({"compute_nodes": [{"installed_services": [
            {"id": "dev", "status": "running", "provides": [{"id": "sql"}]},
            {"id": "dev2", "status": "STOPPED"}, {"id": "dev3", "status": "ACTIVATED"},
            {"id": "dev4", "status": "DEPLOYED"}, {"id": "dev5", "status": "RUNNING"}]}]})"}},
       {V{"a local -1 a.tar [] /", "b local -1 a.tar [] /", "dev device 0  [] /", "dev2 device 1  [] /",
          "dev3 device 1  [] /", "dev4 device 0  [] /", "dev5 device 2  [] /"},
        V{"sql<-dev"},
        {}}},
      // What the device holds is not installed again (as a rerun after a 401 would).
      {"the portal after the device: the device's node and provider",
       {{Kind::Capability, DEVICE_DB}, {Kind::Portal, PORTAL_DB}},
       {V{"db device 2  [] /"}, V{"sql<-db@dev"}, {}}},
      {"an archive after the device: the device's node",
       {{Kind::Capability, DEVICE_DB}, {Kind::Yaml, "info: {name: db}\napp: {type: paas}\n"}},
       {V{"db device 2  [] /"}, V{"sql<-db@dev"}, {}}},
      {"the device after the portal: the device's node",
       {{Kind::Portal, PORTAL_DB}, {Kind::Capability, DEVICE_DB}},
       {V{"db device 2  [] /"}, V{"sql<-db@dev"}, V{"log true 0<-db"}}},
      {"a later archive replaces the node of its name",
       {{Kind::Yaml, "info: {name: a}\napp: {type: one}\n"}, {Kind::Yaml, "info: {name: a}\napp: {type: two}\n"}},
       {V{"a local -1 a.tar [] two/"}, {}, {}}},
  };
  // Sources are fed in the listed order, since the order decides the merge. After the device, the
  // portal's db adds nothing, not even its declaration of log. After the portal, the device takes
  // over node and provider, but the declaration of log stays. Between archives the later node
  // wins, while the earlier provider and declaration stay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    auto cfg = env.env().LoadConfig();
    auto made = Resolution::Make(*cfg);
    // Going on without a Resolution would dereference an empty made, so this ends the whole test
    // and not just the case.
    ASSERT_TRUE(made);
    Resolution& res = *made;
    // The listings are not compared here; the capture keeps them out of the test's output.
    // googletest allows one stdout capture at a time, so it has to be ended before the next case
    // begins its own.
    testing::internal::CaptureStdout();
    for (const auto& s : c.sources) {
      if (s.kind == Kind::Yaml) {
        // A returned error tests as true, so EXPECT_FALSE demands success. The fixed name a.tar is
        // what the expected texts of archive nodes carry.
        EXPECT_FALSE(res.ProcessYaml(s.text, "a.tar"));
      }
      if (s.kind == Kind::Capability) {
        // The answer has to be set before the call that fetches it. In the expected nodes DEPLOYED
        // gives 0, STOPPED and ACTIVATED give 1 and RUNNING gives 2; the lower-case "running"
        // gives 0, so letter case counts.
        env.Capability(s.text);
        EXPECT_FALSE(res.ProcessPlatformCapability());
      }
      if (s.kind == Kind::Portal) {
        env.PortalList(s.text);
        EXPECT_FALSE(res.CheckVundPortal());
      }
    }
    (void)testing::internal::GetCapturedStdout();
    Maps got = describe(res.graph);
    EXPECT_EQ(got.nodes, c.want.nodes);
    EXPECT_EQ(got.provisions, c.want.provisions);
    EXPECT_EQ(got.dependencies, c.want.dependencies);
  }
}

// One Resolution reads an archive, the device and the portal, a second one an empty portal list.
// The captured text is compared as a whole, which fixes wording, blanks and order. The device's
// listing counts from 0, the portal's from 1.
TEST(DependencyGraph, ListingsOfTheDeviceAndThePortal) {
  ResolveEnv env;
  env.WriteConfig();
  auto cfg = env.env().LoadConfig();
  auto made = Resolution::Make(*cfg);
  ASSERT_TRUE(made);
  Resolution& res = *made;
  // Both root and the descriptor read below name app. The device reports svc and app, and the
  // expected listing has svc alone.
  res.graph.root = "app";
  env.Capability(R"({"compute_nodes": [{"installed_services": [{"id": "svc"}, {"id": "app"}]}]})");
  // The portal answers p2 before p1 and the listing shows p1 first, so it does not follow the
  // order of the answer. p1 is listed although it has no link.
  env.PortalList(R"([{"name": "p2", "_links": {"package": "/b/p2.tar"}}, {"name": "p1"}])");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(res.ProcessYaml("info: {name: app}\n", "app.tar"));
  EXPECT_FALSE(res.ProcessPlatformCapability());
  EXPECT_FALSE(res.CheckVundPortal());
  env.PortalList("[]");
  // A second Resolution starts with a graph of its own, so the empty list prints its heading with
  // no entry below it.
  auto madeEmpty = Resolution::Make(*cfg);
  ASSERT_TRUE(madeEmpty);
  Resolution& empty = *madeEmpty;
  EXPECT_FALSE(empty.CheckVundPortal());
  const std::string url = env.portalBase() + LIST_PATH;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Parsing  app.tar .yaml\n"
            "Checking Velk for the already existing services\n"
            "Existing services in Velk are - \n"
            "0 .  svc\n"
            "Requesting  " +
                url + "\nRequesting -   " + url + "\n" +
                "The following services are available in the Vund portal\n"
                "1 .  p1\n"
                "2 .  p2\n"
                "Requesting  " +
                url + "\nRequesting -   " + url + "\n" + "The following services are available in the Vund portal\n");
}

TEST(DependencyGraph, RefusedSourcesReturnTheirErrors) {
  ResolveEnv env;
  env.WriteConfig();
  auto cfg = env.env().LoadConfig();
  auto made = Resolution::Make(*cfg);
  ASSERT_TRUE(made);
  Resolution& res = *made;
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"), fakes::Reply::Status(401));
  env.portal().On("GET", LIST_PATH, env.Signed(fakes::Reply::Status(401)));
  testing::internal::CaptureStdout();
  // A 401 comes back as a different error type for the device and for the portal, so a caller can
  // tell which of the two refused.
  EXPECT_TRUE(res.ProcessPlatformCapability().Is<dispatch::AuthenticationError>());
  EXPECT_TRUE(res.CheckVundPortal().Is<dispatch::VundPortalAuthneticationError>());
  // Setting the answer again replaces the 401. A 404 is handled otherwise: the call prints the
  // status and returns no error.
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"), fakes::Reply::Status(404));
  EXPECT_FALSE(res.ProcessPlatformCapability());
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Error processing command. Server returned  404\n") !=
                std::string::npos,
            true);
  EXPECT_TRUE(res.graph.nodes.empty());
}

// An archive of the given members (name, data), plain or gzip'd.
void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members, bool gzip) {
  // A failed ASSERT returns from this helper alone, which is why it has to be void; the calling
  // test runs on and fails at its own checks. The flag decides about compression and not the file
  // name, so a case can make the two disagree.
  auto sink = util::CreateFileSink(path, gzip);
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  auto tar = util::TarWriter::Create(std::move(*sink));
  ASSERT_TRUE(tar.ok()) << tar.error().Text();
  for (const auto& [name, data] : members) {
    util::TarHeader h;
    h.name = name;
    h.size = static_cast<int64_t>(data.size());
    // A trailing slash marks a directory member, which has no data, so its size is 0 and WriteData
    // is skipped. back() needs a name that is not empty. For a file the header has to declare the
    // size of the data that follows.
    if (name.back() == '/') {
      h.type = util::TarType::Directory;
      h.size = 0;
    }
    ASSERT_FALSE((*tar)->WriteHeader(h));
    if (h.size) {
      ASSERT_FALSE((*tar)->WriteData(data.data(), data.size()));
    }
  }
  ASSERT_FALSE((*tar)->Close());
}

struct Ended {
  int status = -1;  // -1: no error; else the status that the returned error gives
  std::string out;
};
// Runs fn, which has to return a util::Error, with stdout captured. Success leaves the status at
// -1, which keeps it apart from a 0 that ExitStatusOf might give.
template <class F>
Ended run(F&& fn) {
  Ended e;
  testing::internal::CaptureStdout();
  util::Error err = fn();
  if (err) e.status = logging::ExitStatusOf(err);
  e.out = testing::internal::GetCapturedStdout();
  return e;
}

TEST(Unpack, ReadsDescriptorsByTheMembersOwnName) {
  ResolveEnv env;
  env.WriteConfig();
  auto cfg = env.env().LoadConfig();
  const std::string dir = env.env().home() + "/repo";
  std::filesystem::create_directory(dir);
  const std::string desc = "info: {name: %}\nservice-bundle: {provides: [{id: %-svc}]}\n";
  auto named = [&](const std::string& n) {
    std::string d = desc;
    // Each turn replaces one % and searches from the start again until none is left, so a name
    // that held a % itself would keep the loop going. For "a" the text names the bundle a and its
    // service a-svc.
    for (size_t p; (p = d.find('%')) != std::string::npos;) d.replace(p, 1, n);
    return d;
  };
  struct Case {
    const char* file;
    bool gzip;
    std::vector<std::pair<std::string, std::string>> members;
    int status;  // -1: read
    std::vector<std::string> nodes;
  };
  // The members' names pick the descriptors: a directory in front does not matter, other.yaml.bak
  // is read too, and notes.txt is not. The archive dir.yaml holds just a readme and yields no
  // node, so the archive's own name plays no part. A descriptor that does not parse gives status 1
  // and no node.
  const std::vector<Case> cases = {
      {"plain.tar", false, {{"deep/dir/", ""}, {"deep/dir/package.yaml", named("a")}, {"notes.txt", "x"}}, -1, {"a"}},
      {"zipped.tar.gz", true, {{"package.yaml", named("b")}, {"other.yaml.bak", named("c")}}, -1, {"b", "c"}},
      {"zipped.gz", true, {{"./x/package.yaml", named("d")}}, -1, {"d"}},
      {"zipped.tgz", true, {{"package.yaml", named("e")}}, -1, {"e"}},
      {"zippedtgz", true, {{"package.yaml", named("h")}}, -1, {"h"}},
      // Told by the bytes: a name that says otherwise changes nothing.
      {"plain.tar.gz", false, {{"package.yaml", named("f")}}, -1, {"f"}},
      {"zipped.tar", true, {{"package.yaml", named("i")}}, -1, {"i"}},
      {"dir.yaml", false, {{"readme", named("g")}}, -1, {}},
      {"bad.tar", false, {{"package.yaml", "info: [\n"}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    writeArchive(path, c.members, c.gzip);
    auto made = Resolution::Make(*cfg);
    ASSERT_TRUE(made);
    Resolution& res = *made;
    logging::ResetLog();
    auto e = run([&] { return res.Unpack(path).error(); });
    EXPECT_EQ(e.status, c.status) << e.out;
    std::vector<std::string> nodes;
    for (const auto& [name, node] : res.graph.nodes) {
      nodes.push_back(name);
      // The node keeps the bare file name, without the directory that was passed to Unpack.
      EXPECT_EQ(node.fileName, c.file);
    }
    EXPECT_EQ(nodes, c.nodes);
    // With position 0, rfind matches at the very start or not at all, so this checks that the
    // output begins with the Reading line.
    EXPECT_EQ(e.out.rfind("Reading  " + path + " ......\n", 0), 0u) << e.out;
  }
  // Paths that name no archive file end with 1. The empty one prints the usage line and nothing
  // else; for the directory and the missing file just the status is checked.
  auto made = Resolution::Make(*cfg);
  ASSERT_TRUE(made);
  Resolution& res = *made;
  auto e = run([&] { return res.Unpack("").error(); });
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "Usage : Unpack sourcefile.tar\n");
  e = run([&] { return res.Unpack(dir).error(); });
  EXPECT_EQ(e.status, 1);
  e = run([&] { return res.Unpack(dir + "/missing.tar").error(); });
  EXPECT_EQ(e.status, 1);
}

// A ustar header block for a regular member of that name and declared size, with no data after
// it: the size is refused before anything is read.
std::string ustarHeader(const std::string& name, uint64_t size) {
  // The replacements below swap bytes for an equal number of bytes, so the block keeps its 512.
  // Fields not written stay NUL, and the name has to fit the 100 bytes before the mode.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  // Writes v in octal from the right, zero-padded to width - 1 digits, and leaves the field's last
  // byte as it stands: 0644 at width 8 becomes "0000644". Digits that do not fit are dropped, so
  // the size field of width 12 holds values below 8^11. The 2^30 used below is a 1 followed by ten
  // zeros and just fills it.
  auto octal = [&](size_t at, size_t width, uint64_t v) {
    std::string digits(width - 1, '0');
    for (size_t i = width - 1; i-- > 0 && v;) {
      digits[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    h.replace(at, width - 1, digits);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = '0';
  // The length is given because a string built from the bare literal would end before its NUL.
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is defined over the block with its own field read as blanks, so this fill and the
  // other fields have to come before the sum. The digits then replace the first six blanks.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // The bytes are added as unsigned values; as signed ones, a byte above 127 would lower the sum.
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  h[155] = ' ';
  return h;
}

TEST(Unpack, RefusesADescriptorTooLargeToReadBack) {
  ResolveEnv env;
  env.WriteConfig();
  auto cfg = env.env().LoadConfig();
  const std::string archive = env.env().home() + "/huge.tar";
  // The header declares 2^30 bytes, yet the file holds 1536: the header and the two zero blocks
  // that end a tar. The refusal therefore has to come from the declared size.
  fakes::WriteTestFile(archive, ustarHeader("package.yaml", (uint64_t{1} << 30)) + std::string(1024, '\0'));
  auto made = Resolution::Make(*cfg);
  ASSERT_TRUE(made);
  Resolution& res = *made;
  auto e = run([&] { return res.Unpack(archive).error(); });
  EXPECT_EQ(e.status, 1);
  // The match ends before the limit is printed, so the test does not fix its value.
  EXPECT_NE(e.out.find("Error creating a file  package.yaml: a descriptor of 1073741824 bytes is larger than"),
            std::string::npos)
      << e.out;
  EXPECT_TRUE(res.graph.nodes.empty());
}

TEST(Unpack, LeavesWhatOthersPlantedInTmpdirAndNothingOfItsOwn) {
  ResolveEnv env;
  env.WriteConfig();
  auto cfg = env.env().LoadConfig();
  const std::string victim = env.env().home() + "/victim";
  fakes::WriteTestFile(victim, "keep me");
  ::chmod(victim.c_str(), 0600);
  // The link bears the name of the archive's descriptor. A write to that path in TMPDIR would go
  // through the link and change victim, which the checks at the end would show.
  ASSERT_EQ(::symlink(victim.c_str(), (env.tmpDir() + "/package.yaml").c_str()), 0);
  fakes::WriteTestFile(env.tmpDir() + "/p1.tar", "planted bundle");
  // Listed after the planting, so the last comparison demands that both planted entries are still
  // there and that nothing was added.
  const auto before = env.TmpEntries();
  const std::string archive = env.env().home() + "/a.tar";
  writeArchive(archive, {{"package.yaml", "info: {name: a}\n"}}, false);
  {
    // The block ends res before TMPDIR is listed, so files that live as long as the Resolution
    // count as removed if its end removes them.
    auto made = Resolution::Make(*cfg);
    ASSERT_TRUE(made);
    Resolution& res = *made;
    auto e = run([&] { return res.Unpack(archive).error(); });
    EXPECT_EQ(e.status, -1) << e.out;
    EXPECT_EQ(res.graph.nodes.count("a"), 1u);
  }
  EXPECT_EQ(support::ReadFile(victim), "keep me");
  // The mode is checked besides the content, since a chmod through the link would leave the text
  // as it was. The mask drops the file type bits.
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(support::ReadFile(env.tmpDir() + "/p1.tar"), "planted bundle");
  EXPECT_EQ(env.TmpEntries(), before);
}

}  // namespace
}  // namespace zarn::device::portal
