/*
 * Checks a package descriptor against the JSON schema that belongs to the schema version it
 * declares. An in-memory descriptor is first written as YAML to a temporary file, so both entry
 * points go through the same file-based check. That check parses the YAML once for the version and
 * again as JSON, which the compiled schema then validates. Failures are recorded in a log element
 * and returned as an error, while a version without a schema passes with a warning.
 */
#include "packaging/package_validation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/jsonschema/validator.hpp"
#include "packaging/yaml_read.hpp"
#include "schemas/bindata.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {

using nlohmann::json;

namespace {

std::string markText(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

// Compiled schemas by embedded name; a schema is recompiled only when its bytes differ.
struct CachedSchema {
  // The exact text the schema was compiled from, compared on each lookup.
  std::string bytes;
  std::shared_ptr<const jsonschema::Schema> schema;
};
std::map<std::string, CachedSchema>& schemaCache() {
  static std::map<std::string, CachedSchema> cache;
  return cache;
}

// A hit needs both the name and the bytes to match; otherwise the entry is replaced. A failed
// compile is not stored, so the next call tries again. The shared pointer keeps a schema alive for
// its holder even after its entry is replaced.
util::Result<std::shared_ptr<const jsonschema::Schema>> compiledSchema(const std::string& name,
                                                                       const std::string& bytes) {
  auto& cache = schemaCache();
  if (auto it = cache.find(name); it != cache.end() && it->second.bytes == bytes) return it->second.schema;
  auto schema = jsonschema::Schema::CompileText(bytes);
  if (!schema) return schema.error();
  cache[name] = CachedSchema{bytes, *schema};
  return *schema;
}

// At level 0 no log entry is made, so callers must still report the failure through the error they
// return.
void attach(const std::shared_ptr<logging::Element>& element) {
  if (logging::Log().GetLevel() > 0) logging::Log().NewEntry()->Details.push_back(element);
}

// The four acts of a failed step: code, message, attachment, the refusal's line.
util::Error failStep(const std::shared_ptr<logging::Element>& element, const std::string& codeName,
                     const std::string& message, const std::string& fatalText, const util::Error& err) {
  element->Code = logging::ErrorDescToCode(codeName);
  element->Messages.push_back(json{{"error", message}, {"details", err.Text()}});
  attach(element);
  return logging::Refuse(logging::LineOf(fatalText, err), logging::ShownAs::ElementMade);
}

// Strips the root prefix from nested contexts: "(root).metadata.name" becomes "metadata.name". A
// bare "(root)" has exactly 6 characters and is kept, so the printed line still names a place.
std::string contextOf(const jsonschema::SchemaError& e) {
  std::string ctx = e.Context();
  if (ctx.size() > 6 && ctx.rfind("(root).", 0) == 0) ctx = ctx.substr(7);
  return ctx;
}

}  // namespace

// Built once, on first use. Each version added here needs an embedded schema under the derived
// name, such as "package_schemas/schema_2.1.json", or loading it fails during validation.
const std::vector<std::pair<std::string, std::string>>& VersionToSchemaMap() {
  static const std::vector<std::pair<std::string, std::string>> map = [] {
    std::vector<std::pair<std::string, std::string>> m;
    for (const char* v : {"2.0", "2.1", "2.2", "2.3", "2.4", "2.5", "2.6", "2.7", "2.8", "2.9", "2.10"}) {
      m.emplace_back(v, std::string("package_schemas/schema_") + v + ".json");
    }
    return m;
  }();
  return map;
}

// Versions are compared as whole strings, so "2.10" is not taken for "2.1", and "2.1.0" matches
// nothing. An empty result means that no schema exists.
std::string SchemaForVersion(const std::string& version) {
  for (const auto& [v, name] : VersionToSchemaMap()) {
    if (v == version) return name;
  }
  return "";
}

// An empty error means either that the document satisfied its schema or that its version has none,
// so success alone does not prove that a schema was applied.
util::Error ValidatePackageDescriptor(const std::string& packageDescriptorFile) {
  auto& log = logging::Log();
  log.Debug("Validating descriptor file %s with package schema definitions\n", packageDescriptorFile);
  auto element = log.withFields(json{{"Package Descriptor file", packageDescriptorFile}});

  auto bytes = ReadDescriptorFile(packageDescriptorFile);
  if (!bytes) {
    return failStep(element, "PackageDescriptorReadFailure", "Failed to read package descriptor file",
                    "Failed to read the package descriptor file, ", bytes.error());
  }

  log.Debugln("Parsing descriptor file..");
  // Declared outside the block because it must outlive the parsed tree.
  std::string version;
  {
    // Dropped before the document is read again as JSON: one tree at a time.
    auto parsed = ParseYaml(*bytes);
    if (parsed.err) {
      return failStep(element, "FileUnmarshalError", "Failed to unmarshal the package descriptor file.",
                      "Failed to unmarshal the package descriptor file, ", parsed.err);
    }
    version = parsed.descriptor->DescriptorSchemaVersion;
  }
  element->Context["Schema Version"] = version;
  log.Debugln("Found schema version ", version);

  std::string schemaName = SchemaForVersion(version);
  if (schemaName.empty()) {
    log.Warn(
        "Descriptor schema version in package.yaml %s doesn't have a matching schema. Proceeding without "
        "validation..\n",
        version);
    return {};
  }
  log.Debugln("Loading schema file for version ", version);
  auto schemaBytes = schemas::Asset(schemaName);
  if (!schemaBytes) {
    element->Code = logging::ErrorDescToCode("SchemaLoadFailure");
    element->Messages.push_back(
        json{{"error", "Failed to load the schema file"}, {"details", schemaBytes.error().Text()}});
    attach(element);
    log.Errorln("Failed to load the schema file, ", schemaBytes.error());
    return schemaBytes.error();
  }

  // ParseYaml checked the structure already.
  util::Result<json> document = util::Error::New("");
  // Only YAML exceptions become an error result here; others leave the function. The descriptor
  // text is given up inside this block, so nothing after it may read the bytes.
  try {
    YAML::Node root = LoadYamlInPlace(*bytes);
    // The text is not needed beside its tree and the JSON.
    std::string().swap(*bytes);
    document = YamlNodeToJson(root);
  } catch (const YAML::Exception& e) {
    document = util::Error::New(markText(e.mark) + e.msg);
  }
  if (!document) {
    return failStep(element, "YAMLToJSONFailure", "Failed to convert package.yaml to JSON",
                    "Failed to convert package.yaml to JSON", document.error());
  }
  auto schema = compiledSchema(schemaName, *schemaBytes);
  if (!schema) {
    return failStep(element, "SchemaLoadFailure", "Failed to load the schema file", "Failed to load the schema file, ",
                    schema.error());
  }
  log.Debugln("Validating package descriptor file..");
  // A failed result means the validation itself could not run; a non-empty list means it ran and
  // the document broke the schema.
  auto errors = (*schema)->Validate(*document);
  if (!errors) {
    return failStep(element, "SchemValidationFailure", "Failed to validate package.yaml file",
                    "Failed to validate package.yaml file, ", errors.error());
  }
  if (!errors->empty()) {
    log.Error("File %s is invalid under schema version %s. Errors below: \n\n", packageDescriptorFile, version);
    element->Code = logging::ErrorDescToCode("SchemaValidationError");
    attach(element);
    for (const auto& e : *errors) {
      log.Error("%s - %s\n", contextOf(e), e.description);
      std::string value;
      // dump() throws on strings that are not valid UTF-8. The violation is then still recorded,
      // with an empty element value.
      try {
        value = e.value.dump();
      } catch (const json::exception&) {
        value.clear();
      }
      element->Messages.push_back(json{{"error", e.Text()}, {"element", value}});
    }
    log.Debugln("If you still want to override and disable schema validation, pass --skip-schema-validation flag.");
    return util::Error::New("Schema Validation error!");
  }
  log.Debug("File %s is valid under schema version %s\n", packageDescriptorFile, version);
  return {};
}

// The YAML text is returned even when validation fails, next to the error. It is empty only if
// writing the YAML or the temporary file failed.
ParsedDescriptorText ParseDescriptor(PackageDescriptor descriptor) {
  auto& log = logging::Log();
  auto yaml = WriteDescriptorYaml(descriptor);
  if (!yaml) {
    log.Errorln("Error marshalling package descriptor ", yaml.error());
    return {"", yaml.error()};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string path = dir + "/descXXXXXX";
  // mkstemp replaces the X characters in path itself, so the cleanup below must copy path after
  // this call to remove the right file.
  util::UniqueFd file(::mkstemp(path.data()));
  const int fd = file.get();
  if (fd < 0) {
    auto err = util::Error::New("open " + dir + ": " + std::strerror(errno));
    log.Errorln("Failed to create temporary file for descriptor.", err);
    return {"", err};
  }
  // Registered with the logger, so that a fatal validation step removes the file too.
  logging::ScopedCleanup removeFile([path] { ::unlink(path.c_str()); });
  const std::string& text = *yaml;
  size_t done = 0;
  util::Error writeErr;
  // A write may take only part of the text: if 4096 of 10000 bytes go out, the next call starts at
  // 4096 with 5904 left. An interrupted call is repeated from the same position.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeErr = util::Error::New("write " + path + ": " + std::strerror(errno));
      break;
    }
    done += size_t(n);
  }
  // Closed before validation reopens the file by its path, since closing can still report a failed
  // write. An earlier write error takes precedence.
  if (util::Error closed = file.Close(); closed && !writeErr)
    writeErr = util::Error::New("close " + path + ": " + closed.Text());
  if (writeErr) {
    log.Errorln("Error creating file for analyzing descriptor struct ", writeErr);
    return {"", writeErr};
  }
  // The cleanup object is still in scope here, so the file exists until validation has finished.
  auto err = ValidatePackageDescriptor(path);
  return {text, err};
}

}  // namespace zarn::packaging
