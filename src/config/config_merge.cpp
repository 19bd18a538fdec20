/*
 * Merges three snapshots of the configuration into one, working directly in the by-value copy of
 * the file's content, which becomes the result. Scalar fields go through takeChanged, record by
 * record. Profiles are matched by name: removals come first, then additions and edits. Where both
 * runs changed the same field, this run's value wins.
 */
#include "config/config_manager.hpp"

namespace zarn::config {

namespace {

// One step for every record: each listed field takes this run's value where this run changed it.
template <typename S, typename... F>
void takeChanged(const S& base, const S& ours, S& current, F S::*... fields) {
  ((ours.*fields == base.*fields ? void() : void(current.*fields = ours.*fields)), ...);
}

void mergeProfile(const ProfileData& b, const ProfileData& o, ProfileData& c) {
  takeChanged(b, o, c, &ProfileData::host_ip, &ProfileData::host_port, &ProfileData::auth_keys,
              &ProfileData::auth_token, &ProfileData::local_repo, &ProfileData::api_prefix, &ProfileData::url_scheme,
              &ProfileData::ssh_port, &ProfileData::rsa_key, &ProfileData::certificate, &ProfileData::cpu_architecture);
  // Compared member by member, so a port changed here and an address changed by another run both
  // survive; listing the whole middleware as one field would overwrite the other run's part.
  takeChanged(b.middleware, o.middleware, c.middleware, &Middleware::mw_ip, &Middleware::mw_port,
              &Middleware::mw_baseuri, &Middleware::mw_urlscheme, &Middleware::mw_access_token);
}

}  // namespace

ConfigFile MergeConfigChanges(const ConfigFile& base, const ConfigFile& ours, ConfigFile current) {
  // Nobody else wrote: this run's data is the file, whatever the field lists below hold.
  if (current == base) return ours;

  const GlobalData& bg = base.global;
  const GlobalData& og = ours.global;
  GlobalData& cg = current.global;
  // With debug false in base, true in ours and false in current, the result is true; with active
  // "a" in base and ours but "b" in current, "b" stays.
  takeChanged(bg, og, cg, &GlobalData::version, &GlobalData::active, &GlobalData::debug);
  takeChanged(bg.vundportalprofile, og.vundportalprofile, cg.vundportalprofile, &VundPortalData::vundpip,
              &VundPortalData::vundpport, &VundPortalData::vundpapiprefix, &VundPortalData::vundpurlscheme,
              &VundPortalData::vundpaccesskeyid, &VundPortalData::vundpsecretkey);
  takeChanged(bg.dockerconfig, og.dockerconfig, cg.dockerconfig, &DockerData::server_uri, &DockerData::api_version);
  takeChanged(base.author, ours.author, current.author, &AuthorData::name, &AuthorData::link);

  for (const auto& [name, profile] : base.profiles) {
    // Removal wins even over another run's edits to that profile; erasing a name already gone does
    // nothing.
    if (!ours.profiles.count(name)) current.profiles.erase(name);
  }
  for (const auto& [name, profile] : ours.profiles) {
    auto b = base.profiles.find(name);
    auto c = current.profiles.find(name);
    // A profile unchanged here but removed by another run matches neither branch and stays
    // removed. The first test must come first, since b is dereferenced after it.
    if (b == base.profiles.end() || (c == current.profiles.end() && profile != b->second)) {
      current.profiles[name] = profile;
    } else if (c != current.profiles.end()) {
      mergeProfile(b->second, profile, c->second);
    }
  }
  return current;
}

}  // namespace zarn::config
