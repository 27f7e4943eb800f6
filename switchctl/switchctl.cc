// switchctl: reads and writes the configuration of the board's Ethernet switch.
#include "swlib.h"

#include "qconf/libqconf.h"

#include <netlink/errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Command-line front end that turns its arguments into one operation on a switch. main parses an
// optional port or VLAN and a single command, connects, and scans the switch so that attributes
// can be found by name. It then sets or gets one attribute, loads a configuration, or prints
// listings through the show and print helpers. Values travel in a swlib_val, whose port_vlan must
// be filled in before a read. After a successful connect, each way out of main frees the switch
// records first.
enum command { CMD_NONE, CMD_HELP, CMD_SET, CMD_GET, CMD_LOAD, CMD_PORTMAP, CMD_SHOW };

[[noreturn]] void usage()
{
	puts("switchctl list");
	puts("switchctl dev <dev> [port <port>|vlan <vlan>] (help|set <key> <value>|get <key>|load <config>|show)");
	exit(1);
}

const char *type_name(int type)
{
	switch (type) {
	case SWLIB_TYPE_INT: return "int";
	case SWLIB_TYPE_STRING: return "string";
	case SWLIB_TYPE_PORTS: return "ports";
	case SWLIB_TYPE_NONE: return "none";
	default: return "unknown";
	}
}

void print_attrs(const std::list<swlib_attr> &list)
{
	int n = 0;
	for (const swlib_attr &a : list)
		printf("\tAttribute %d (%s): %s (%s)\n", ++n, type_name(a.type), a.name ? a.name->c_str() : "",
		       a.description.c_str());
}

const char *speed_text(uint32_t speed)
{
	switch (speed) {
	case 10: return "10baseT";
	case 100: return "100baseT";
	case 1000: return "1000baseT";
	default: return "unknown";
	}
}

void print_value(const swlib_val &val)
{
	// The type comes from val.attr, which swlib_get_attr fills in. A port list with 0 and 1
	// untagged and 5 tagged prints as "0 1 5t ".
	switch (val.attr->type) {
	case SWLIB_TYPE_INT:
		printf("%d", val.i);
		break;
	case SWLIB_TYPE_STRING:
		printf("%s", val.s ? val.s->c_str() : "");
		break;
	case SWLIB_TYPE_PORTS:
		for (const swlib_port_entry &p : val.ports)
			printf("%d%s ", static_cast<int>(p.id), (p.flags & SWLIB_PORT_TAGGED) ? "t" : "");
		break;
	case SWLIB_TYPE_LINK: {
		const swlib_link_state &l = val.link;
		// Speed, duplex and the other flags are printed only for a link that is up.
		if (!(l.flags & SWLIB_LINK_UP)) {
			printf("port:%d link:down", val.port_vlan);
			break;
		}
		printf("port:%d link:up speed:%s %s-duplex %s%s%s%s%s", val.port_vlan, speed_text(l.speed),
		       (l.flags & SWLIB_LINK_DUPLEX) ? "full" : "half",
		       (l.flags & SWLIB_LINK_TX_FLOW) ? "txflow " : "",
		       (l.flags & SWLIB_LINK_RX_FLOW) ? "rxflow " : "",
		       (l.eee & SWLIB_EEE_100) ? "eee100 " : "",
		       (l.eee & SWLIB_EEE_1000) ? "eee1000 " : "",
		       (l.flags & SWLIB_LINK_ANEG) ? "auto" : "");
		break;
	}
	default:
		printf("?unknown-type?");
	}
}

void show_attrs(swlib_switch *dev, std::list<swlib_attr> &list, int port_vlan)
{
	for (swlib_attr &a : list) {
		// Attributes of this type carry no value, so there is nothing to read.
		if (a.type == SWLIB_TYPE_NONE)
			continue;
		swlib_val val;
		val.port_vlan = port_vlan;
		printf("\t%s: ", a.name ? a.name->c_str() : "");
		// A failed read prints a placeholder and the loop goes on, so one unreadable attribute
		// does not hide the rest.
		if (swlib_get_attr(dev, &a, &val) < 0)
			printf("???");
		else
			print_value(val);
		putchar('\n');
	}
}

void show_vlan(swlib_switch *dev, int vlan, bool all)
{
	// When walking all VLANs, those without member ports are left out. That is found by reading
	// the "ports" attribute first: val.len holds the number of ports. A VLAN asked for by number
	// is printed even if empty.
	if (all) {
		swlib_attr *ports = swlib_lookup_attr(dev, SWLIB_GROUP_VLAN, "ports");
		if (!ports)
			return;
		swlib_val val;
		val.port_vlan = vlan;
		if (swlib_get_attr(dev, ports, &val) < 0 || val.len == 0)
			return;
	}
	printf("VLAN %d:\n", vlan);
	show_attrs(dev, dev->vlan_ops, vlan);
}

void show_port(swlib_switch *dev, int port)
{
	printf("Port %d:\n", port);
	show_attrs(dev, dev->port_ops, port);
}

struct qconf_context_free {
	void operator()(qconf_context *c) const { qconf_free_context(c); }
};

int load(swlib_switch *dev, const char *config)
{
	// The deleter frees the context on each return below. The package belongs to the context, so
	// it must be applied before this scope ends.
	std::unique_ptr<qconf_context, qconf_context_free> ctx(qconf_alloc_context());
	if (!ctx)
		return -1;
	qconf_package *pkg = nullptr;
	if (qconf_load(ctx.get(), config, &pkg) != QCONF_OK) {
		qconf_perror(ctx.get(), "Failed to load config file: ");
		return -1;
	}
	if (swlib_apply_from_qconf(dev, pkg) < 0) {
		fprintf(stderr, "Failed to apply configuration for switch '%s'\n", dev->dev_name);
		return -1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "list") == 0) {
		swlib_list();
		return 0;
	}
	if (argc < 4 || strcmp(argv[1], "dev") != 0)
		usage();

	const char *cdev = argv[2];
	const char *ckey = nullptr, *cvalue = nullptr, *csegment = nullptr;
	int cport = -1, cvlan = -1;
	command cmd = CMD_NONE;
	for (int i = 3; i < argc; i++) {
		const char *arg = argv[i];
		bool more = i + 1 < argc;
		// The command must come last: any word left over after a command and its operands ends in
		// usage, as in "get name port 1".
		if (cmd != CMD_NONE)
			usage();
		if (strcmp(arg, "port") == 0 && more) {
			cport = atoi(argv[++i]);
		} else if (strcmp(arg, "vlan") == 0 && more) {
			cvlan = atoi(argv[++i]);
		} else if (strcmp(arg, "help") == 0) {
			cmd = CMD_HELP;
		} else if (strcmp(arg, "set") == 0 && more) {
			cmd = CMD_SET;
			ckey = argv[++i];
			// The value may be missing here, because whether one is needed depends on the
			// attribute's type, known only after the scan.
			if (i + 1 < argc)
				cvalue = argv[++i];
		} else if (strcmp(arg, "get") == 0 && more) {
			cmd = CMD_GET;
			ckey = argv[++i];
		} else if (strcmp(arg, "load") == 0 && more) {
			cmd = CMD_LOAD;
			ckey = argv[++i];
		} else if (strcmp(arg, "portmap") == 0) {
			cmd = CMD_PORTMAP;
			if (more)
				csegment = argv[++i];
		} else if (strcmp(arg, "show") == 0) {
			cmd = CMD_SHOW;
		} else {
			usage();
		}
	}
	// A port and a VLAN exclude each other. Since -1 stands for "not given", "port -1" acts as if
	// no port had been named.
	if (cmd == CMD_NONE || (cport > -1 && cvlan > -1))
		usage();
	// A configuration applies to the switch as a whole, so it takes no port or VLAN.
	if (cmd == CMD_LOAD && (cport > -1 || cvlan > -1))
		usage();

	swlib_switch *dev = swlib_connect(cdev);
	if (!dev) {
		fputs("Failed to connect to the switch. Use the \"list\" command to see which switches are available.\n",
		      stderr);
		return 1;
	}
	// Fills the three attribute lists that the lookup, help and show code below work on.
	int retval = swlib_scan(dev);
	if (retval < 0) {
		nl_perror(-retval, "Failed to read the switch's attributes");
		swlib_free_all(dev);
		return 1;
	}

	// Without a port or VLAN the attribute is looked up among the global ones, and the index 0
	// goes unused in the request.
	int group = SWLIB_GROUP_GLOBAL, port_vlan = 0;
	if (cvlan > -1) {
		group = SWLIB_GROUP_VLAN;
		port_vlan = cvlan;
	} else if (cport > -1) {
		group = SWLIB_GROUP_PORT;
		port_vlan = cport;
	}

	swlib_attr *a = nullptr;
	if (cmd == CMD_SET || cmd == CMD_GET) {
		a = swlib_lookup_attr(dev, group, ckey);
		if (!a) {
			fprintf(stderr, "Unknown attribute \"%s\"\n", ckey);
			swlib_free_all(dev);
			return 255;
		}
	}

	switch (cmd) {
	case CMD_SET:
		// Only attributes without a value may be set without one. usage does not return, so the
		// records are freed before it.
		if (!cvalue && a->type != SWLIB_TYPE_NONE) {
			swlib_free_all(dev);
			usage();
		}
		retval = swlib_set_attr_string(dev, a, port_vlan, cvalue);
		if (retval < 0)
			nl_perror(-retval, "Failed to set attribute");
		break;
	case CMD_GET: {
		swlib_val val;
		val.port_vlan = port_vlan;
		retval = swlib_get_attr(dev, a, &val);
		if (retval < 0) {
			nl_perror(-retval, "Failed to get attribute");
		} else {
			print_value(val);
			putchar('\n');
		}
		break;
	}
	case CMD_LOAD:
		retval = load(dev, ckey);
		break;
	case CMD_PORTMAP:
		swlib_print_portmap(dev, csegment);
		break;
	case CMD_HELP:
		printf("%s: %s(%s), ports: %d (cpu @ %d), vlans: %d\n", dev->dev_name, dev->alias.c_str(),
		       dev->name.c_str(), dev->ports, dev->cpu_port, dev->vlans);
		puts("     --switch");
		print_attrs(dev->ops);
		puts("     --vlan");
		print_attrs(dev->vlan_ops);
		puts("     --port");
		print_attrs(dev->port_ops);
		break;
	case CMD_SHOW:
		if (cport > -1) {
			show_port(dev, cport);
		} else if (cvlan > -1) {
			show_vlan(dev, cvlan, false);
		} else {
			puts("Global attributes:");
			show_attrs(dev, dev->ops, 0);
			// Ports are all shown, but VLANs only when they have members, as the last argument
			// asks.
			for (int i = 0; i < dev->ports; i++)
				show_port(dev, i);
			for (int i = 0; i < dev->vlans; i++)
				show_vlan(dev, i, true);
		}
		break;
	case CMD_NONE:
		break;
	}
	swlib_free_all(dev);
	// An exit status has eight bits: -1 becomes 255, and 0 stays 0 for success.
	return static_cast<unsigned char>(retval);
}
