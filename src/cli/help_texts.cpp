/*
 * Holds the long usage texts of zarnctl commands as string views over literals, so nothing is
 * allocated or owned and the views stay valid for the whole run. Each text is put together at
 * compile time: the sample macro expands first, then adjacent literals merge into one, so an
 * output line ends only where \n is written and not where the source line ends. The header has to
 * stay included, because a const at namespace scope is visible to other source files only if it is
 * declared extern. The texts only describe the commands; nothing here parses options or checks a
 * payload.
 */
#include "cli/help_texts.hpp"

namespace zarn::cli {

// Shared by the activate and run texts, which show the same sample and port-map notes.
#define ZARN_ACTIVATION_SAMPLE                                                                   \
  "{\n"                                                                                          \
  "\t\"resources\": {\n"                                                                         \
  "\t\t\"profile\": \"custom\",\n"                                                               \
  "\t\t\"cpu\": \"50\",\n"                                                                       \
  "\t\t\"memory\": \"50\",\n"                                                                    \
  "\t\t\"disk\": \"100\",\n"                                                                     \
  "\t\t\"devices\": [\n"                                                                         \
  "\t\t\t{\n"                                                                                    \
  "\t\t\t\t\"type\": \"serial\",\n"                                                              \
  "\t\t\t\t\"label\": \"HOST_DEV1\",\n"                                                          \
  "\t\t\t\t\"device-id\": \"/dev/ttyS1\"\n"                                                      \
  "\t\t\t}\n"                                                                                    \
  "\t\t],\n"                                                                                     \
  "\t\t\"network\": [\n"                                                                         \
  "\t\t\t{\n"                                                                                    \
  "\t\t\t\t\"interface-name\": \"eth0\",\n"                                                      \
  "\t\t\t\t\"network-name\": \"zarn-nat0\",\n"                                                   \
  "\t\t\t\t\"port_map\": {\n"                                                                    \
  "\t\t\t\t\t\"mode\": \"auto\",\n"                                                              \
  "\t\t\t\t\t\"tcp\": {\n"                                                                       \
  "\t\t\t\t\t\t\"9000\": \"15000\",\n"                                                           \
  "\t\t\t\t\t\t\"10100-10200\": \"20100-20200\"\n"                                               \
  "\t\t\t\t\t},\n"                                                                               \
  "\t\t\t\t\t\"udp\": {\n"                                                                       \
  "\t\t\t\t\t\t\"19000\": \"25000\"\n"                                                           \
  "\t\t\t\t\t}\n"                                                                                \
  "\t\t\t\t}\n"                                                                                  \
  "\t\t\t}\n"                                                                                    \
  "\t\t]\n"                                                                                      \
  "\t}\n"                                                                                        \
  "}\n"                                                                                          \
  "\n"                                                                                           \
  "* The mode (auto or 1to1) governs how the ports of the application are mapped to the host.\n" \
  "* If no mode is specified, auto is the default.\n"                                            \
  "* A mode can be given together with custom mappings of single ports or port ranges;\n"        \
  "  the custom mappings override the mode.\n"

// The space between "\n" and the macro name is required: without it, C++11 and later read the name
// as a literal suffix and the sample is never expanded. The macro must stay a bare run of
// literals, since parentheses or a comma in it would stop the merge with the text on both sides.
// In the sample each port range maps to one of equal width: 10100-10200 and 20100-20200 both hold
// 101 ports. The sample already ends in a newline, so the "\n" after it produces a blank line
// before the Docker notes.
const std::string_view ActivationHelp =
    "\n"
    "Activation of an app causes the resources to be committed. \n"
    "Pass a JSON file with the right payload. Here is a sample:\n"
    "\n" ZARN_ACTIVATION_SAMPLE
    "\n"
    "* Docker runtime options can be passed to a docker type application as a quoted string:\n"
    "\tzarnctl app activate --docker-opts \"--dns 8.8.8.8 --dns-search example.com -h myhost --cap-drop setfcap\" "
    "<appid>\n"
    "\n";

// Sends the reader to the install, activate and start texts instead of repeating them, so a change
// to those commands also affects what this text promises. The payload sample is the one shown for
// activation, and an edit to the macro changes both. Another text that needs the sample has to be
// defined before the #undef below. Here the macro comes last, so the text ends with the port-map
// notes and their newline.
const std::string_view RunHelp =
    "\n"
    "Run is a convenience command that installs, activates, runs and optionally logs into the\n"
    "container of the application. The examples of install, activate and start apply to it as well.\n"
    "\n"
    "To run an application from a docker image:\n"
    "\tzarnctl application run --payload activationpayload --docker-opts \"--dns 8.8.8.8\" appid docker_image [project "
    "dir]\n"
    "\n"
    "To run an application from a Zarn package:\n"
    "\tzarnctl application run --payload activationpayload --docker-opts \"--dns 8.8.8.8\" appid <zarn_package>\n"
    "\n"
    "The payload requests the resources to be committed. Here is a sample:\n"
    "\n" ZARN_ACTIVATION_SAMPLE;

#undef ZARN_ACTIVATION_SAMPLE

const std::string_view NetworkCreationHelp =
    "\n"
    "To create a network, pass a JSON file containing appropriate payload.\n"
    "Below is a sample payload.\n"
    "{\n"
    "\t\"description\": \"Dynamic Network\",\n"
    "\t\"vlan_id\": \"10\",\n"
    "\t\"external_interface\": \"intsvc0\",\n"
    "\t\"supported_modes\": [\"nat\", \"bridge\"],\n"
    "\t\"bridge_ip\": {\n"
    "\t\t\"mode\": \"static\",\n"
    "\t\t\"ip\": \"192.168.0.15\",\n"
    "\t\t\"subnet_mask\": \"255.255.255.0\",\n"
    "\t\t\"bridge_gw_ip\": \"192.168.0.1\",\n"
    "\t\t\"dns\": \"8.8.4.4\",\n"
    "\t\t\"domain\": \"example.com\"\n"
    "\t},\n"
    "\t\"nat\": {\n"
    "\t\t\"nat_range_cidr\": \"192.168.10.32/27\"\n"
    "\t}\n"
    "}\n"
    "*vlan_id is optional\n"
    "*mode can be static or dhcp. In case of dhcp, ip, bridge_gw_ip, dns, domain etc., are not needed.\n";

// Shows only the two parts of the creation sample that can be edited, with the same NAT range. The
// literals are cut in the middle of words: "nat_" and "range_cidr" merge into the key
// nat_range_cidr, so a search for the whole key misses this text, and a space or newline added at
// the cut would corrupt the sample.
const std::string_view EditNetworkHelp =
    "\nCurrently it is allowed only to change description and nat range of a network.\nBelow is a "
    "sample JSON payload.\n{\n\t\"description\": \"Dynamic Network\",\n\t\"nat\": {\n\t\t\"nat_"
    "range_cidr\": \"192.168.10.32/27\"\n\t}\n}\n";

// Spaces at the end of a literal, as after "want\ndependent services to ", separate words once the
// pieces merge; trimming them would join two words in the output. Square brackets mark optional
// arguments, so the key and certificate options and the project directory can be left out.
const std::string_view InstallHelp =
    "\nInstall uploads the app or service to the device, reserves application  id and\noptionally "
    "resolve service dependencies. Specify activation-payload if you want\ndependent services to "
    "be started during install\n\nTo install an app from a docker image, please see below for "
    "command usage\nzarnctl application install [--rsa-key<> --cert<>] appid docker_image "
    "[project dir containing package related files]\n";

// States the order the commands depend on: install, then activate, then start. The output also has
// three lines, but they break at the \n inside the literals, not where the source lines break.
const std::string_view StartHelp =
    "\nStart your application/service using this command once it is successfully \ninstalled and "
    "activated. Successful execution of this command creates an \nactive instance of the "
    "application/service\n";

// The value of -a is the file name without its extension: Ubuntu_64-bit_18.04.1 selects
// Ubuntu_64-bit_18.04.1.ova. Unlike most texts here, this one has no final newline, so whatever is
// printed next continues on its last line unless the printing code adds one.
const std::string_view VMParseHelp =
    "\n"
    "Usage: zarnctl vm parse <project_dir>\n"
    "\n"
    "project_dir is the input directory in which the file with the .ova extension is looked for,\n"
    "and also the output directory of the package.yaml config file.\n"
    "If the directory holds more than one OVA file, use the option '-a' to select one.\n"
    "\n"
    "Example:\n"
    "\tvm parse -a Ubuntu_64-bit_18.04.1 -q .\n"
    "\t\tThe OVA parsed is Ubuntu_64-bit_18.04.1.ova\n"
    "\t\t-q: the qemu guest agent is installed in the VM\n"
    "\t\t.: the project directory is the current directory";

// The paragraph on the project directory and -a is a copy of the one in the vm parse text, not a
// shared macro, so a change to how the OVA file is chosen has to be made in both. The text gives
// package.tar as the output name, and the example shows -n replacing it: -n Ubuntu_64-bit gives
// Ubuntu_64-bit.tar.
const std::string_view VMPackageHelp =
    "\n"
    "Usage: zarnctl vm package <project_dir> \n"
    "\n"
    "project_dir is the input directory in which the file with the .ova extension is looked for,\n"
    "and also the output directory of the final Zarn package file package.tar.\n"
    "If the directory holds more than one OVA file, use the option '-a' to select one.\n"
    "The directory can also hold other files such as package_config.ini.\n"
    "\n"
    "Example:\n"
    "\tvm package -a Ubuntu_64-bit_18.04.1 -n Ubuntu_64-bit -v 1.2.1 -q .\n"
    "\t\tThe VM packaged is Ubuntu_64-bit_18.04.1.ova\n"
    "\t\tThe package is generated as Ubuntu_64-bit.tar, with the app name Ubuntu_64-bit\n"
    "\t\tThe version 1.2.1 is written to package.yaml\n"
    "\t\t-q: the qemu guest agent is installed in the VM\n"
    "\t\t.: the project directory is the current directory\n";

// The first argument can be an image name or a path to a rootfs tar file, which is why the
// examples show one of each. With --layers it can also be a Zarn package. In every form shown,
// options come before the source and the project directory comes last; keep that order when adding
// a form. Signing takes the key with -k and the certificate with -c.
const std::string_view DockerPackageHelp =
    "\n"
    "Usage: zarnctl docker package <image_name or docker rootfs file path> <project_dir>\n"
    "\n"
    "image_name: a valid docker image name\n"
    "docker rootfs file path: a path to a valid docker rootfs tar file\n"
    "project_dir: a valid directory that can hold the required Zarn files. At a minimum it holds\n"
    "package.yaml; it may also hold package_config.ini and other files.\n"
    "\n"
    "Examples:\n"
    "\tzarnctl docker package quarnet/alpine:3.3 .\n"
    "\t\tquarnet/alpine:3.3 is the docker image name\n"
    "\t\t. is the project directory\n"
    "\n"
    "\tzarnctl docker package /home/quarnet/rootfs.tar ./\n"
    "\t\t/home/quarnet/rootfs.tar is the docker rootfs file\n"
    "\t\t./ is the project directory\n"
    "\n"
    "To generate Zarn layers from a docker image:\n"
    "\tzarnctl docker package --layers <image_name> <project_dir>\n"
    "\n"
    "To generate Zarn layers from a Zarn package or docker rootfs file:\n"
    "\tzarnctl docker package --layers <zarn_package or docker rootfs file> <project_dir>\n"
    "\n"
    "To generate a signed package:\n"
    "\tzarnctl docker package -k <key file path> -c <cert file path> <image_name> <project_dir>\n";

// The argument decides the scope: with an id one layer is deleted, without it all unused layers on
// the device are. Leaving out the id is therefore a valid and much wider request, and the text has
// to keep the two forms clearly apart.
const std::string_view LayerDeleteHelp =
    "\nTo delete a particular layer specify the layer id as an argument as shown below\n\n    "
    "zarnctl layer delete <layer_id>\n\nTo delete all unused layers on the device, use the below "
    "command\n\n    zarnctl layer delete \n";

// The file argument is optional and names the place the certificate is written to, the opposite
// direction to the set command, where the arguments are inputs.
const std::string_view CertificateGetHelp =
    "\nTo retrieve the certificate from the platform:\n    zarnctl platform certificate get\n\nTo "
    "retrieve and populate a file with the certificate:\n    zarnctl platform certificate get "
    "<file>\n";

// The arguments are positional: the certificate comes first and the private key, which can be left
// out, second.
const std::string_view CertificateSetHelp =
    "\nTo Import the certificate on the platform:\n    zarnctl platform certificate set "
    "<certificate> \n\nTo Import the certificate and private key on the platform:\n    zarnctl "
    "platform certificate set <certificate> <key> \n";

// The option text and the sample reply keep their typographic quotes and dashes.
const std::string_view DockerRumtimeOptionsHelp =
    "\n"
    "\tUsage : zarnctl app docker-opts --options \u201c\u201d\n"
    "\n"
    "To check whether a set of options is supported on the device:\n"
    "\tzarnctl platform docker-opts --options \u201c\u2014rm -v host_dir:container_dir \u2013dns 8.8.8.8 "
    "\u2014privileged\u201d\n"
    "\n"
    "Response from the device will inciude a list of unsupported options in the input\n"
    "along with the list of all the runtime options supported on the device:\n"
    "{\n"
    "\t\u201cvalidation_status\u201d: {\n"
    "\t\t// The fields of this section are empty when the query parameter \u2018options\u2019 is omitted\n"
    "\t\t\u201cinput_options\u201d: \u201c\u2014rm -v host_dir:container_dir \u2013dns 8.8.8.8 "
    "\u2014privileged\u201d,\n"
    "\t\t\u201cerror_msg\u201d: \u201cThere are some option which are not supported on the device\u201d,\n"
    "\t\t\u201cun_supported_commands\u201d: [\u2018rm\u2019, \u2018privileged\u2019]\n"
    "\t},\n"
    "\t\u201cruntime_supported_options\u201d: [<list of all the supported options>]\n"
    "}";

}  // namespace zarn::cli
