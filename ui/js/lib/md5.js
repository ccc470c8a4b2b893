/* placeholder: ui/js/lib/md5.js */
