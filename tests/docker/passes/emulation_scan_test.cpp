/*
 * Checks GetZarnLayers, the scan that decides which history steps and layers of a saved image go,
 * along with the text helpers for shim paths and step patterns. scanInput turns a short list of
 * steps into the three JSON arrays the scan takes, numbering layers and digests together, so that
 * a table can state its expectations as plain indexes; layersOf and digestsOf turn those indexes
 * back into names. One table covers accepted histories, the next covers input that must be
 * refused, and the last test pins the helpers. The scan works on JSON values alone, so no archive
 * is written here.
 */
#include <gtest/gtest.h>

#include "docker/passes/emulation.hpp"
#include "fixtures/log_capture.hpp"

namespace zarn::docker {
namespace {

using json = nlohmann::json;

// History steps as the daemon records them.
const std::string ADD = "/bin/sh -c #(nop) ADD file:4f1d in / ";
const std::string CMD = "/bin/sh -c #(nop)  CMD [\"/bin/sh\"]";
const std::string COPY_DIR = "/bin/sh -c #(nop) COPY dir:9a8b in /.zarn ";
const std::string COPY_SH = "/bin/sh -c #(nop) COPY file:77aa in /bin/sh ";
const std::string SHELL = "/bin/sh -c #(nop)  SHELL [/.zarn/sh.shim -c]";
// A step run through the shim is still work of the image and is kept, while RUN_CP, which copies
// the shim over /bin/sh, is expected to go.
const std::string RUN_A = "/.zarn/sh.shim -c apk add curl";
const std::string RUN_B = "/.zarn/sh.shim -c adduser -D app";
const std::string RUN_CP = "/.zarn/sh.shim -c /bin/cp /.zarn/sh.shim /bin/sh";
const std::string SHIM_CMD = "/.zarn/sh.shim -c #(nop)  CMD [\"/.zarn/sh.shim\" \"-c\" \"run.sh\"]";

struct S {
  std::string createdBy;
  int empty = 0;  // 0: a layer; 1: "empty_layer": true; 2: "empty_layer": false
};

struct Scan {
  json history, layers, digests;
};

// Layers are "L<k>/layer.tar" and digests "D<k>" for the k-th non-empty step.
Scan scanInput(const std::vector<S>& steps) {
  // The arrays are explicit because a default json is null, which would not compare equal to an
  // empty list.
  Scan s{json::array(), json::array(), json::array()};
  int k = 0;
  for (const auto& st : steps) {
    json h = {{"created_by", st.createdBy}};
    // The key is written for both 1 and 2, and neither gets a layer below: the scan must take the
    // presence of "empty_layer", not its value, as the sign of an empty step.
    if (st.empty) h["empty_layer"] = st.empty == 1;
    s.history.push_back(h);
    // The number advances for layered steps only: in the seven steps CMD takes none, COPY_DIR
    // becomes L1, and RUN_A, after the empty SHELL, becomes L3.
    if (!st.empty) {
      s.layers.push_back("L" + std::to_string(k) + "/layer.tar");
      s.digests.push_back("D" + std::to_string(k));
      ++k;
    }
  }
  return s;
}

json layersOf(const std::vector<int>& ks) {
  json out = json::array();
  for (int k : ks) out.push_back("L" + std::to_string(k) + "/layer.tar");
  return out;
}

json digestsOf(const std::vector<int>& ks) {
  json out = json::array();
  for (int k : ks) out.push_back("D" + std::to_string(k));
  return out;
}

TEST(EmulationScan, HistoriesTable) {
  struct Case {
    std::string name;
    std::vector<S> steps;
    std::vector<std::string> keptHistory;
    std::vector<int> keptLayers;
    std::vector<std::string> removed;
    // Maps the id of a kept layer to the id of its new parent; an empty parent means the layer is
    // now the lowest.
    std::map<std::string, std::string> changes;
  };
  // In the first case L1 and L2 go from between L0 and L3, so L3 gets the parent L0; L4 goes from
  // the top, where no kept layer follows, and adds no change. In the second case the removed SHELL
  // has no layer, yet the next layered step is still listed, L2 with the parent L1 it already had.
  std::vector<Case> cases = {
      {"the seven steps",
       {{ADD}, {CMD, 1}, {COPY_DIR}, {COPY_SH}, {SHELL, 1}, {RUN_A}, {RUN_CP}},
       {ADD, CMD, RUN_A},
       {0, 3},
       {"L1", "L2", "L4"},
       {{"L3", "L0"}}},
      {"a removed SHELL after kept steps",
       {{ADD}, {RUN_A}, {SHELL, 1}, {RUN_B}, {RUN_CP}},
       {ADD, RUN_A, RUN_B},
       {0, 1, 2},
       {"L3"},
       {{"L2", "L1"}}},
      {"removal at the top only", {{ADD}, {RUN_A}, {COPY_DIR}, {SHELL, 1}}, {ADD, RUN_A}, {0, 1}, {"L2"}, {}},
      {"removal at the bottom", {{COPY_DIR}, {ADD}, {RUN_A}}, {ADD, RUN_A}, {1, 2}, {"L0"}, {{"L1", ""}}},
      {"only empty steps match", {{ADD}, {SHELL, 1}, {CMD, 2}}, {ADD, CMD}, {0}, {}, {}},
      {"a CMD under the shim, empty_layer false",
       {{ADD}, {COPY_DIR}, {SHELL, 1}, {RUN_A}, {SHIM_CMD, 2}},
       {ADD, RUN_A, "/bin/sh -c #(nop)  CMD [\"/bin/sh\" \"-c\" \"run.sh\"]"},
       {0, 2},
       {"L1"},
       {{"L2", "L0"}}},
      {"no emulation at all", {{ADD}, {CMD, 1}, {RUN_A}}, {ADD, CMD, RUN_A}, {0, 1}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    Scan in = scanInput(c.steps);
    auto z = GetZarnLayers(in.history, in.layers, in.digests);
    ASSERT_TRUE(z.ok()) << z.error().Text();
    std::vector<std::string> kept;
    for (const auto& h : z->modHistory) kept.push_back(h["created_by"].get<std::string>());
    // RUN_A keeps its shim prefix in the history; the CMD under the shim is the one step whose
    // text is expected to be rewritten.
    EXPECT_EQ(kept, c.keptHistory);
    EXPECT_EQ(z->modLayers, layersOf(c.keptLayers));
    EXPECT_EQ(z->modDiffIds, digestsOf(c.keptLayers));
    EXPECT_EQ(z->toBeRemoved, c.removed);
    EXPECT_EQ(z->layerChanges, c.changes);
    // Kept entries are the same objects, "empty_layer" and all.
    for (const auto& h : z->modHistory) EXPECT_TRUE(h.contains("created_by"));
  }
}

TEST(EmulationScan, FailuresBeforeAnyPass) {
  struct Case {
    std::string name;
    Scan in;
  };
  // Four steps with the layers L0 to L2, where COPY_DIR makes L1 a layer to remove.
  Scan seven = scanInput({{ADD}, {CMD, 1}, {COPY_DIR}, {RUN_A}});
  std::vector<Case> cases;
  {
    Scan s = seven;
    s.layers.erase(s.layers.end() - 1);
    cases.push_back({"more layered steps than layers", s});
  }
  {
    Scan s = seven;
    s.digests.erase(s.digests.end() - 1);
    cases.push_back({"more layered steps than digests", s});
  }
  {
    Scan s = seven;
    // Both lists grow together, so they still agree with each other and only the count against the
    // history is off.
    s.layers.push_back("L9/layer.tar");
    s.digests.push_back("D9");
    cases.push_back({"fewer layered steps than layers, with a removal", s});
  }
  {
    Scan s = seven;
    s.layers[1] = 7;
    cases.push_back({"a layer that is no text", s});
  }
  {
    Scan s = seven;
    s.history[0]["created_by"] = 1;
    cases.push_back({"created_by that is no text", s});
  }
  {
    Scan s = seven;
    s.history[1] = "CMD";
    cases.push_back({"a history entry that is no object", s});
  }
  {
    Scan s = seven;
    s.layers[1] = "/layer.tar";
    cases.push_back({"an empty layer id", s});
  }
  {
    Scan s = seven;
    s.layers[1] = "L1";
    cases.push_back({"a bare layer id", s});
  }
  {
    Scan s = seven;
    // L1 would then name both the removed COPY_DIR layer and the kept RUN_A layer.
    s.layers[2] = "L1/layer.tar";
    cases.push_back({"a layer id listed twice", s});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    auto z = GetZarnLayers(c.in.history, c.in.layers, c.in.digests);
    EXPECT_FALSE(z.ok());
  }
  // Without a removal, odd layer names and surplus layers are left alone.
  Scan plain = scanInput({{ADD}, {RUN_A}});
  // A bare id and a surplus layer are both refused above, where COPY_DIR is to be removed; here no
  // step matches.
  plain.layers[0] = "L0";
  plain.layers.push_back("L7/layer.tar");
  plain.digests.push_back("D7");
  auto z = GetZarnLayers(plain.history, plain.layers, plain.digests);
  ASSERT_TRUE(z.ok()) << z.error().Text();
  EXPECT_TRUE(z->toBeRemoved.empty());
}

TEST(EmulationScan, ShimTextsReplaced) {
  EXPECT_EQ(ReplaceZarnShim("/.zarn/sh.shim -c x /.zarn/sh.shim"), "/bin/sh -c x /bin/sh");
  EXPECT_EQ(ReplaceZarnShim("CMD [\".zarn/sh.shim\"]"), "CMD [\"/bin/sh\"]");
  // The match takes one slash at most, so the first of the two stays in front of the new
  // "/bin/sh".
  EXPECT_EQ(ReplaceZarnShim("//.zarn/sh.shim"), "//bin/sh");
  EXPECT_EQ(ReplaceZarnShim("nothing"), "nothing");
  // The patterns match anywhere in the text, never across a line end.
  EXPECT_TRUE(IsEmulationStep("prefix " + COPY_DIR));
  EXPECT_TRUE(IsEmulationStep("/bin/sh -c #(nop) COPY dir:1 in $zarn/"));
  EXPECT_FALSE(IsEmulationStep("/bin/sh -c #(nop) COPY dir:1\nin /.zarn"));
  // Running under the shim does not make a step an emulation step; otherwise the image's own RUN
  // layers would be dropped.
  EXPECT_FALSE(IsEmulationStep(RUN_A));
  EXPECT_FALSE(IsEmulationStep(CMD));
  EXPECT_TRUE(IsShimCmd(SHIM_CMD));
  EXPECT_FALSE(IsShimCmd(CMD));
}

}  // namespace
}  // namespace zarn::docker
