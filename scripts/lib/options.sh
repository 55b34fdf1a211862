# Sourced by the scripts for their answers to --help and to arguments they
# do not take. A script defines usage(), which prints its help on standard
# output, before it calls these. Each failure is one line on standard error
# that names the argument and --help, and exit status 2.

unknown_option() { # script option
    echo "$1: unknown option: $2 (see --help)" >&2
    exit 2
}

unexpected_argument() { # script argument
    echo "$1: unexpected argument: $2 (see --help)" >&2
    exit 2
}

missing_value() { # script option what-it-needs
    echo "$1: $2 needs $3 (see --help)" >&2
    exit 2
}

# For a script that takes no arguments: --help or -h prints its usage and
# ends it with status 0; any other argument fails it.
no_arguments() { # script argument...
    local name=$1 arg
    shift
    for arg in "$@"; do
        case $arg in
        --help | -h)
            usage
            exit 0
            ;;
        -*) unknown_option "$name" "$arg" ;;
        *) unexpected_argument "$name" "$arg" ;;
        esac
    done
}
