# bash completion for qo-client.
# First argument: the ids of the qo servers of this user that run now, each
# shown with its command line while several are left; --help and --version
# after a dash. Second argument: - (the text from standard input) and
# --lines. Nothing after that.

# Prints the id of every process of this user whose executable is named
# qo-server or server and that catches both SIGUSR1 and SIGUSR2, one a line.
_qo_client_servers()
{
    local dir pid key value uid caught name exe
    # SIGUSR1 is signal 10 and SIGUSR2 signal 12: bits 9 and 11 of SigCgt.
    local -r both=$(((1 << 9) | (1 << 11)))
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        uid= caught= name=
        # A process may end while it is read: its files are then gone.
        while read -r key value _; do
            case $key in
            Name:) name=$value ;;
            Uid:) uid=$value ;;
            SigCgt:)
                caught=$value
                break
                ;;
            esac
        done 2>/dev/null <"$dir/status" || continue
        [[ $uid == "$UID" && $caught =~ ^[0-9a-fA-F]+$ ]] || continue
        (((0x$caught & both) == both)) || continue
        # The executable's own name, as comm may be cut or changed; comm
        # when the link cannot be read.
        if exe=$(readlink "$dir/exe" 2>/dev/null) && [[ -n $exe ]]; then
            name=${exe%" (deleted)"}
            name=${name##*/}
        fi
        [[ $name == qo-server || $name == server ]] && printf '%s\n' "$pid"
    done
}

# Prints the command line of a process, its arguments separated by spaces.
_qo_client_command()
{
    local -a args=()
    mapfile -d '' -t args 2>/dev/null <"/proc/$1/cmdline"
    printf '%s\n' "${args[*]}"
}

_qo_client()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
            return 0
        fi
        local pid
        local -a pids=()
        while read -r pid; do
            [[ $pid == "$cur"* ]] && pids+=("$pid")
        done < <(_qo_client_servers)
        if ((${#pids[@]} == 1)); then
            COMPREPLY=("${pids[0]}")
        else
            # Several: bash lists them with their commands and inserts only
            # their common leading digits.
            for pid in "${pids[@]}"; do
                COMPREPLY+=("$pid ($(_qo_client_command "$pid"))")
            done
        fi
        ;;
    2)
        case ${COMP_WORDS[1]} in
        --help | --version) ;;
        *) mapfile -t COMPREPLY < <(compgen -W '- --lines' -- "$cur") ;;
        esac
        ;;
    esac
    return 0
}

complete -F _qo_client qo-client
