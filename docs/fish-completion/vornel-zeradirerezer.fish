# fish completion for vornel-zeradirerezer

# The uids of the hosting accounts, each described by its login name: UID_MIN to UID_MAX of
# /etc/login.defs (1000 and 60000 when not set there), which leaves out the system accounts.
function __vornel_zeradirerezer_uids
    set -l low 1000
    set -l high 60000
    if test -r /etc/login.defs
        while read -l key value rest
            string match -qr '^[0-9]+$' -- $value; or continue
            switch $key
                case UID_MIN
                    set low $value
                case UID_MAX
                    set high $value
            end
        end </etc/login.defs
    end
    getent passwd 2>/dev/null | while read -l -d : name password uid rest
        if string match -qr '^[0-9]+$' -- $uid; and test $uid -ge $low -a $uid -le $high
            printf '%s\t%s\n' $uid $name
        end
    end
end

complete -c vornel-zeradirerezer -f
complete -c vornel-zeradirerezer -s j -l json -d 'Return data in JSON format'
complete -c vornel-zeradirerezer -l id -x -a '(__vornel_zeradirerezer_uids)' -d 'User id'
complete -c vornel-zeradirerezer -l notifyUser -x -a 'true false' -d 'Enable or disable notifications for user'
complete -c vornel-zeradirerezer -s h -l help -d 'Print help and exit'
complete -c vornel-zeradirerezer -s V -l version -d 'Print name and version and exit'
