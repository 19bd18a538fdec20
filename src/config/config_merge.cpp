#include "config/config_manager.hpp"

namespace zarn::config {

namespace {

template <typename T>
void take(const T& base, const T& ours, T& current) {
  if (!(ours == base)) current = ours;
}

void mergeMiddleware(const Middleware& b, const Middleware& o, Middleware& c) {
  take(b.mw_ip, o.mw_ip, c.mw_ip);
  take(b.mw_port, o.mw_port, c.mw_port);
  take(b.mw_baseuri, o.mw_baseuri, c.mw_baseuri);
  take(b.mw_urlscheme, o.mw_urlscheme, c.mw_urlscheme);
  take(b.mw_access_token, o.mw_access_token, c.mw_access_token);
}

void mergeProfile(const ProfileData& b, const ProfileData& o, ProfileData& c) {
  take(b.host_ip, o.host_ip, c.host_ip);
  take(b.host_port, o.host_port, c.host_port);
  take(b.auth_keys, o.auth_keys, c.auth_keys);
  take(b.auth_token, o.auth_token, c.auth_token);
  take(b.local_repo, o.local_repo, c.local_repo);
  take(b.api_prefix, o.api_prefix, c.api_prefix);
  take(b.url_scheme, o.url_scheme, c.url_scheme);
  take(b.ssh_port, o.ssh_port, c.ssh_port);
  take(b.rsa_key, o.rsa_key, c.rsa_key);
  take(b.certificate, o.certificate, c.certificate);
  take(b.cpu_architecture, o.cpu_architecture, c.cpu_architecture);
  mergeMiddleware(b.middleware, o.middleware, c.middleware);
}

}  // namespace

ConfigFile MergeConfigChanges(const ConfigFile& base, const ConfigFile& ours, ConfigFile current) {
  // Nobody else wrote: this run's data is the file, whatever the field lists below hold.
  if (current == base) return ours;

  const GlobalData& bg = base.global;
  const GlobalData& og = ours.global;
  GlobalData& cg = current.global;
  take(bg.version, og.version, cg.version);
  take(bg.active, og.active, cg.active);
  take(bg.debug, og.debug, cg.debug);
  const VundPortalData& bv = bg.vundportalprofile;
  const VundPortalData& ov = og.vundportalprofile;
  VundPortalData& cv = cg.vundportalprofile;
  take(bv.vundpip, ov.vundpip, cv.vundpip);
  take(bv.vundpport, ov.vundpport, cv.vundpport);
  take(bv.vundpapiprefix, ov.vundpapiprefix, cv.vundpapiprefix);
  take(bv.vundpurlscheme, ov.vundpurlscheme, cv.vundpurlscheme);
  take(bv.vundpaccesskeyid, ov.vundpaccesskeyid, cv.vundpaccesskeyid);
  take(bv.vundpsecretkey, ov.vundpsecretkey, cv.vundpsecretkey);
  take(bg.dockerconfig.server_uri, og.dockerconfig.server_uri, cg.dockerconfig.server_uri);
  take(bg.dockerconfig.api_version, og.dockerconfig.api_version, cg.dockerconfig.api_version);
  take(base.author.name, ours.author.name, current.author.name);
  take(base.author.link, ours.author.link, current.author.link);

  for (const auto& [name, profile] : base.profiles) {
    if (!ours.profiles.count(name)) current.profiles.erase(name);
  }
  for (const auto& [name, profile] : ours.profiles) {
    auto b = base.profiles.find(name);
    auto c = current.profiles.find(name);
    if (b == base.profiles.end() || (c == current.profiles.end() && profile != b->second)) {
      current.profiles[name] = profile;
    } else if (c != current.profiles.end()) {
      mergeProfile(b->second, profile, c->second);
    }
  }
  return current;
}

}  // namespace zarn::config
