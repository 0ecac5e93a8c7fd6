// Spanish texts of the control page, keyed by the English text.
// Same keys in the same order in every language file (see i18n-keys.json);
// "Velquin", "Stoweld" and "Velquin Backup" stay as they are.
i18n.register("es", {
  "Paste the device code shown on the website.":
    "Pega el código de dispositivo que aparece en el sitio web.",
  "Server: {server}":
    "Servidor: {server}",
  "Use another server":
    "Usar otro servidor",
  "First backup":
    "Primera copia",
  "Start now":
    "Empezar ahora",
  "Wait — first backup in {n} days":
    "Esperar: primera copia dentro de {n} días",
  "GB":
    "GB",
  "MB":
    "MB",
  "kB":
    "kB",
  "not yet":
    "todavía no",
  "just now":
    "justo ahora",
  "{n} min ago":
    "hace {n} min",
  "{n} h ago":
    "hace {n} h",
  "{n} days ago":
    "hace {n} días",
  "soon":
    "pronto",
  "today":
    "hoy",
  "tomorrow":
    "mañana",
  "in {n} days":
    "dentro de {n} días",
  "Connect your Velquin account":
    "Conecta tu cuenta de Velquin",
  "This app backs up folders from your computer to your private Velquin storage, automatically.":
    "Esta aplicación hace copias de seguridad de carpetas de tu ordenador en tu almacenamiento privado de Velquin, automáticamente.",
  "On the Velquin website, open the <b>Stoweld</b> tab and click <b>+ Add a computer</b>.":
    "En el sitio web de Velquin, abre la pestaña <b>Stoweld</b> y haz clic en <b>+ Añadir un ordenador</b>.",
  "Copy the code it shows you (it's shown only once) and paste it here. If you lose it, just add the computer again to get a new one.":
    "Copia el código que te muestra (solo se muestra una vez) y pégalo aquí. Si lo pierdes, vuelve a añadir el ordenador para obtener uno nuevo.",
  "Velquin address":
    "Dirección de Velquin",
  "Device code":
    "Código de dispositivo",
  "Paste your code":
    "Pega tu código",
  "Connect":
    "Conectar",
  "Checking…":
    "Comprobando…",
  "Stoweld is a premium add-on. Your files stay private — they can never be shared.":
    "Stoweld es un complemento premium. Tus archivos siguen siendo privados: nunca se pueden compartir.",
  "Velquin Backup":
    "Velquin Backup",
  "Automatic, encrypted folder backup":
    "Copia de seguridad automática y cifrada de carpetas",
  "Waiting for your recovery key":
    "Esperando tu clave de recuperación",
  "Nothing is backed up until your files can be protected.":
    "No se copia nada hasta que tus archivos puedan protegerse.",
  "Backing up…":
    "Haciendo la copia…",
  "Getting ready":
    "Preparando",
  "Some files couldn't be backed up":
    "No se pudo hacer copia de algunos archivos",
  "The Velquin server can't be reached. Check your internet connection.":
    "No se puede contactar con el servidor de Velquin. Comprueba tu conexión a Internet.",
  "The connection to the Velquin server timed out.":
    "Se agotó el tiempo de conexión con el servidor de Velquin.",
  "The server's certificate isn't trusted, so nothing was sent.":
    "El certificado del servidor no es de confianza, así que no se envió nada.",
  "The server answered with an error ({code}).":
    "El servidor respondió con un error ({code}).",
  "Your Velquin storage is full.":
    "Tu almacenamiento de Velquin está lleno.",
  "Stoweld isn't active on your account.":
    "Stoweld no está activo en tu cuenta.",
  "This computer was disconnected from your account.":
    "Este ordenador se desconectó de tu cuenta.",
  "A file couldn't be read: {path}":
    "No se pudo leer un archivo: {path}",
  "Details":
    "Detalles",
  "Ready":
    "Listo",
  "Add a folder to start backing up.":
    "Añade una carpeta para empezar a hacer copias.",
  "Everything is backed up":
    "Todo tiene copia de seguridad",
  "Last backup: {when}":
    "Última copia: {when}",
  "Last backup {when} — {outcome}":
    "Última copia {when} — {outcome}",
  "today {time}":
    "hoy {time}",
  "all files backed up":
    "todos los archivos tienen copia",
  "all files restored":
    "todos los archivos restaurados",
  "{n} file failed":
    "{n} archivo falló",
  "{n} files failed":
    "{n} archivos fallaron",
  "couldn't run":
    "no se pudo hacer",
  "stopped":
    "detenida",
  "Recent backups":
    "Copias recientes",
  "No backups yet.":
    "Todavía no hay copias.",
  "Backup":
    "Copia",
  "Restore":
    "Restauración",
  "{up} uploaded, {same} unchanged, {failed} failed":
    "{up} subidos, {same} sin cambios, {failed} fallidos",
  "{done} restored, {failed} failed":
    "{done} restaurados, {failed} fallidos",
  "Show failed files":
    "Ver los archivos fallidos",
  "Hide failed files":
    "Ocultar los archivos fallidos",
  "Tell me when each backup finishes":
    "Avisarme cuando termine cada copia",
  "Quit Velquin Backup":
    "Salir de Velquin Backup",
  "Quit Velquin Backup? Nothing is backed up until it starts again.":
    "¿Salir de Velquin Backup? No se hará ninguna copia hasta que vuelva a iniciarse.",
  "Velquin Backup has quit.":
    "Velquin Backup se ha cerrado.",
  "You can close this window.":
    "Puedes cerrar esta ventana.",
  "You can close this window — Velquin Backup keeps running in the background. To stop it, choose Quit Velquin Backup.":
    "Puedes cerrar esta ventana: Velquin Backup sigue funcionando en segundo plano. Para detenerlo, elige Salir de Velquin Backup.",
  "Start Velquin Backup again from your applications menu.":
    "Vuelve a iniciar Velquin Backup desde el menú de aplicaciones.",
  "Not backed up yet — first backup on {date}":
    "Aún sin copia — primera copia el {date}",
  "Your files aren't in your Velquin until then.":
    "Hasta entonces, tus archivos no estarán en tu Velquin.",
  "{n} uploaded so far":
    "{n} subidos hasta ahora",
  "{done} of {total} file":
    "{done} de {total} archivo",
  "{done} of {total} files":
    "{done} de {total} archivos",
  "{done} of {total} {unit}":
    "{done} de {total} {unit}",
  "less than a minute left":
    "menos de un minuto restante",
  "about {n} minute left":
    "alrededor de {n} minuto restante",
  "about {n} minutes left":
    "alrededor de {n} minutos restantes",
  "about {n} hour left":
    "alrededor de {n} hora restante",
  "about {n} hours left":
    "alrededor de {n} horas restantes",
  "about {n} day left":
    "alrededor de {n} día restante",
  "about {n} days left":
    "alrededor de {n} días restantes",
  "Waiting for the server…":
    "Esperando al servidor…",
  "Stop":
    "Detener",
  "Stopping…":
    "Deteniendo…",
  "Pause backups":
    "Pausar las copias de seguridad",
  "For 1 hour":
    "Durante 1 hora",
  "Until tomorrow":
    "Hasta mañana",
  "Until I resume them":
    "Hasta que las reanude",
  "Resume backups":
    "Reanudar las copias de seguridad",
  "Backups are paused":
    "Las copias de seguridad están en pausa",
  "Until {when}":
    "Hasta el {when}",
  "Until you resume them.":
    "Hasta que las reanude.",
  "The last backup was stopped":
    "La última copia de seguridad se detuvo",
  "What it hadn't sent goes with the next backup.":
    "Lo que no llegó a enviar irá en la próxima copia de seguridad.",
  "The restore was stopped. Files it hadn't finished were removed.":
    "La restauración se detuvo. Se eliminaron los archivos que no había terminado.",
  "{n} file is larger than this server allows and was left out.":
    "{n} archivo supera el tamaño que permite este servidor y se omitió.",
  "{n} files are larger than this server allows and were left out.":
    "{n} archivos superan el tamaño que permite este servidor y se omitieron.",
  "Stoweld isn't active on this account. Add it to a storage plan on the website.":
    "Stoweld no está activo en esta cuenta. Añádelo a un plan de almacenamiento en el sitio web.",
  "Enter your recovery key":
    "Introduce tu clave de recuperación",
  "Your backups are encrypted so only you can read them.":
    "Tus copias están cifradas para que solo tú puedas leerlas.",
  "This computer's saved key isn't valid any more, so type your recovery key again.":
    "La clave guardada en este ordenador ya no es válida, así que vuelve a escribir tu clave de recuperación.",
  "Your account already has a recovery key — it was made the first time you set up Velquin Backup.":
    "Tu cuenta ya tiene una clave de recuperación: se creó la primera vez que configuraste Velquin Backup.",
  "<b>Where to find it:</b> it was created on <b>{device}</b>. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Dónde encontrarla:</b> se creó en <b>{device}</b>. Abre Velquin Backup allí y haz clic en <b>Mostrar mi clave de recuperación</b> (o consulta la copia que guardaste en un gestor de contraseñas). ¿La perdiste? En el sitio web de Velquin, abre la pestaña Stoweld y elige <b>¿Perdiste tu clave de recuperación?</b>",
  "<b>Where to find it:</b> on the computer where you first set it up. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Dónde encontrarla:</b> en el ordenador donde lo configuraste por primera vez. Abre Velquin Backup allí y haz clic en <b>Mostrar mi clave de recuperación</b> (o consulta la copia que guardaste en un gestor de contraseñas). ¿La perdiste? En el sitio web de Velquin, abre la pestaña Stoweld y elige <b>¿Perdiste tu clave de recuperación?</b>",
  "Recovery key":
    "Clave de recuperación",
  "Unlock":
    "Desbloquear",
  "Protect your backups":
    "Protege tus copias de seguridad",
  "Your files are encrypted on this computer before they're uploaded, so nobody — not even Velquin — can read them. You'll get a <b>recovery key</b> to keep safe.":
    "Tus archivos se cifran en este ordenador antes de subirse, así que nadie, ni siquiera Velquin, puede leerlos. Recibirás una <b>clave de recuperación</b> que debes guardar en un lugar seguro.",
  "If you lose the key, your backups can't be opened by anyone. That's what makes them private.":
    "Si pierdes la clave, nadie podrá abrir tus copias. Eso es lo que las hace privadas.",
  "Create my recovery key":
    "Crear mi clave de recuperación",
  "Your recovery key isn't confirmed yet":
    "Tu clave de recuperación aún no está confirmada",
  "It was made on this computer. Keep a copy somewhere safe, then confirm it: nothing is backed up until you do.":
    "Se creó en este equipo. Guarda una copia en un lugar seguro y luego confírmala: no se hace ninguna copia hasta entonces.",
  "Confirm your recovery key":
    "Confirmar tu clave de recuperación",
  "Restore my files":
    "Restaurar mis archivos",
  "Bring your backed-up files back, decrypted, into a folder you choose.":
    "Recupera tus archivos con copia de seguridad, descifrados, en la carpeta que elijas.",
  "Restore…":
    "Restaurar…",
  "Restoring… {done} of {total}":
    "Restaurando… {done} de {total}",
  "No backups to restore yet.":
    "Todavía no hay copias que restaurar.",
  "Restored {n} file into <b>{dest}</b>.":
    "Se restauró {n} archivo en <b>{dest}</b>.",
  "Restored {n} files into <b>{dest}</b>.":
    "Se restauraron {n} archivos en <b>{dest}</b>.",
  "Restored {n} file where it was.":
    "Se restauró {n} archivo donde estaba.",
  "Restored {n} files where they were.":
    "Se restauraron {n} archivos donde estaban.",
  "One was already there as it was backed up and was left as it is.":
    "Uno ya estaba ahí tal como se respaldó y se dejó como estaba.",
  "{n} were already there as they were backed up and were left as they are.":
    "{n} ya estaban ahí tal como se respaldaron y se dejaron como estaban.",
  "{n} couldn't be restored.":
    "No se pudieron restaurar: {n}.",
  "Folders":
    "Carpetas",
  "+ Add folder":
    "+ Añadir carpeta",
  "No folders yet. Pick your Pictures or Documents folder to begin.":
    "Todavía no hay carpetas. Elige tu carpeta Imágenes o Documentos para empezar.",
  "Back up now":
    "Hacer copia ahora",
  "Enter your recovery key first":
    "Primero introduce tu clave de recuperación",
  "Enter your recovery key first.":
    "Primero introduce tu clave de recuperación.",
  "Confirm your recovery key first":
    "Primero confirma tu clave de recuperación",
  "Confirm your recovery key first.":
    "Primero confirma tu clave de recuperación.",
  "Folder not found — is the drive connected?":
    "No se encuentra la carpeta: ¿está conectada la unidad?",
  "{files} · last backup: {last} · next: {next}":
    "{files} · última copia: {last} · próxima: {next}",
  "{n} file backed up":
    "{n} archivo con copia",
  "{n} files backed up":
    "{n} archivos con copia",
  "Every {n} days":
    "Cada {n} días",
  "How often to back up this folder":
    "Con qué frecuencia hacer copia de esta carpeta",
  "Remove":
    "Quitar",
  "Leave out…":
    "Excluir…",
  "Leave out":
    "Excluir",
  "No rules yet: everything in this folder is backed up.":
    "Aún no hay reglas: se hace copia de todo lo que hay en esta carpeta.",
  "Suggestions":
    "Sugerencias",
  "Caches":
    "Cachés",
  "Build output":
    "Archivos de compilación",
  "Virtual machine images":
    "Imágenes de máquinas virtuales",
  "Trash":
    "Papelera",
  "A rule, such as *.tmp or node_modules/":
    "Una regla, como *.tmp o node_modules/",
  "Add":
    "Añadir",
  "Leave out folders marked as caches":
    "Excluir las carpetas marcadas como caché",
  "Leave out files larger than":
    "Excluir los archivos de más de",
  "Counting…":
    "Contando…",
  "This leaves out {n} file, {size}":
    "Esto excluye {n} archivo, {size}",
  "This leaves out {n} files, {size}":
    "Esto excluye {n} archivos, {size}",
  "Save":
    "Guardar",
  "Left out by your rules: {files}, {folders}.":
    "Excluido por tus reglas: {files}, {folders}.",
  "{n} folder":
    "{n} carpeta",
  "{n} folders":
    "{n} carpetas",
  "Stop backing up this folder? Files already backed up stay in your Velquin.":
    "¿Dejar de hacer copia de esta carpeta? Los archivos que ya tienen copia se quedan en tu Velquin.",
  "Your account":
    "Tu cuenta",
  "Disconnect":
    "Desconectar",
  "{used} of {total} used":
    "{used} de {total} usados",
  "Start Velquin Backup when I sign in":
    "Iniciar Velquin Backup al iniciar sesión",
  "Shortcut on my desktop":
    "Acceso directo en mi escritorio",
  "“Send to Velquin” in my file manager's right-click menu":
    "«Enviar a Velquin» en el menú de clic derecho de mi gestor de archivos",
  "Network and power":
    "Red y energía",
  "Limit upload to":
    "Limitar la subida a",
  "Limit download to":
    "Limitar la descarga a",
  "MB/s":
    "MB/s",
  "Don't back up on metered connections":
    "No hacer copias con conexiones de uso medido",
  "Don't back up on battery":
    "No hacer copias con batería",
  "“Back up now” backs up anyway.":
    "«Hacer copia ahora» hace la copia de todos modos.",
  "This connection is metered: backing up now may use up your data plan.":
    "Esta conexión es de uso medido: hacer una copia ahora puede gastar tu plan de datos.",
  "Show my recovery key":
    "Mostrar mi clave de recuperación",
  "No keyring is available: your recovery key is stored without protection on this computer.":
    "No hay ningún llavero disponible: tu clave de recuperación se guarda sin protección en este equipo.",
  "Install a keyring such as GNOME Keyring (package gnome-keyring) or KeePassXC with its Secret Service turned on, then restart Velquin Backup.":
    "Instala un llavero como GNOME Keyring (paquete gnome-keyring) o KeePassXC con su Secret Service activado y luego reinicia Velquin Backup.",
  "Disconnect this computer? Files already backed up stay in your Velquin. You'll need your recovery key to restore them or to back up again.":
    "¿Desconectar este ordenador? Los archivos que ya tienen copia se quedan en tu Velquin. Necesitarás tu clave de recuperación para restaurarlos o para volver a hacer copias.",
  "You can close this window — Velquin Backup keeps working from the system tray.":
    "Puedes cerrar esta ventana: Velquin Backup sigue funcionando desde la bandeja del sistema.",
  "Close":
    "Cerrar",
  "Your recovery key":
    "Tu clave de recuperación",
  "This is the only way to open your backups if you lose this computer. <b>Velquin can't recover it for you</b> — keep a copy somewhere safe, like a password manager or a printed page. Anyone with it can open your backups, so keep it private.":
    "Es la única forma de abrir tus copias si pierdes este ordenador. <b>Velquin no puede recuperarla por ti</b>: guarda una copia en un lugar seguro, como un gestor de contraseñas o una página impresa. Cualquiera que la tenga puede abrir tus copias, así que mantenla en privado.",
  "Copy":
    "Copiar",
  "Copied":
    "Copiada",
  "Save as a file":
    "Guardar como archivo",
  "Print":
    "Imprimir",
  "To be sure you have a copy, type the last part of your key (after the final dash)":
    "Para asegurarte de que tienes una copia, escribe la última parte de tu clave (después del último guion)",
  "e.g. the last few characters":
    "p. ej., los últimos caracteres",
  "Continue":
    "Continuar",
  "Velquin Stoweld recovery key":
    "Clave de recuperación de Velquin Stoweld",
  "Keep this somewhere safe. Without it, your backups can't be opened by anyone.":
    "Guárdala en un lugar seguro. Sin ella, nadie podrá abrir tus copias.",
  "Velquin Backup — recovery key":
    "Velquin Backup: clave de recuperación",
  "Keep this page somewhere safe — a locked drawer or a safe. Don't leave it lying around.":
    "Guarda esta página en un lugar seguro: un cajón con llave o una caja fuerte. No la dejes a la vista.",
  "Anyone who has this key can open your backups. Don't photograph it or store it in an unprotected place.":
    "Cualquiera que tenga esta clave puede abrir tus copias. No le hagas fotos ni la guardes en un lugar sin protección.",
  "If you lose it, nobody — not even Velquin — can open your backups.":
    "Si la pierdes, nadie, ni siquiera Velquin, podrá abrir tus copias.",
  "To use it: open Velquin Backup on a computer, choose “Enter your recovery key”, and type or paste the key above.":
    "Para usarla: abre Velquin Backup en un ordenador, elige «Introduce tu clave de recuperación» y escribe o pega la clave de arriba.",
  "Account: {name}":
    "Cuenta: {name}",
  "on {server}":
    "en {server}",
  "Printed {date}":
    "Impreso el {date}",
  "Choose a location":
    "Elige una ubicación",
  "Back":
    "Atrás",
  "No folders inside.":
    "No hay carpetas dentro.",
  "Choose where to restore your files":
    "Elige dónde restaurar tus archivos",
  "Choose a folder to back up":
    "Elige una carpeta para hacer copia",
  "Restore into this folder":
    "Restaurar en esta carpeta",
  "Back up this folder":
    "Hacer copia de esta carpeta",
  "Choose what to restore…":
    "Elegir qué restaurar…",
  "Choose this folder":
    "Elegir esta carpeta",
  "New folder":
    "Nueva carpeta",
  "Name of the new folder":
    "Nombre de la carpeta nueva",
  "Make folder":
    "Crear la carpeta",
  "Choose what to restore":
    "Elegir qué restaurar",
  "Search your backups":
    "Buscar en tus copias de seguridad",
  "Search by name or path":
    "Buscar por nombre o ruta",
  "As it was on":
    "Tal como estaba el",
  "Leave empty for the newest version of each file.":
    "Déjalo vacío para la versión más reciente de cada archivo.",
  "Choose a folder…":
    "Elegir una carpeta…",
  "Restore into":
    "Restaurar en",
  "A folder I choose":
    "Una carpeta que elijo",
  "Where they were":
    "Donde estaban",
  "Files already there as they were backed up are left as they are; nothing is overwritten.":
    "Los archivos que ya están ahí tal como se respaldaron se dejan como están; no se sobrescribe nada.",
  "Not on this computer":
    "No está en este equipo",
  "No folder chosen yet":
    "Todavía no has elegido una carpeta",
  "Restore the chosen files":
    "Restaurar los archivos elegidos",
  "Reading your backups…":
    "Leyendo tus copias de seguridad…",
  "Reading your backups… {done} of {total}":
    "Leyendo tus copias de seguridad… {done} de {total}",
  "{n} backup couldn't be opened and isn't listed.":
    "{n} copia de seguridad no se pudo abrir y no aparece.",
  "{n} backups couldn't be opened and aren't listed.":
    "{n} copias de seguridad no se pudieron abrir y no aparecen.",
  "Nothing matches that name.":
    "Nada coincide con ese nombre.",
  "Only the first {n} matches are shown; type more of the name.":
    "Solo se muestran los primeros {n} resultados; escribe más del nombre.",
  "{n} file":
    "{n} archivo",
  "{n} files":
    "{n} archivos",
  "{n} version":
    "{n} versión",
  "{n} versions":
    "{n} versiones",
  "Version of {date}":
    "Versión del {date}",
  "{n} byte":
    "{n} byte",
  "{n} bytes":
    "{n} bytes",
  "KB":
    "KB",
  "{n} file chosen, {size}":
    "{n} archivo elegido, {size}",
  "{n} files chosen, {size}":
    "{n} archivos elegidos, {size}",
  "None of the chosen files had been backed up by that day.":
    "Ninguno de los archivos elegidos se había respaldado todavía en esa fecha.",
  "The chosen files need {need}, but only {free} is free in that folder.":
    "Los archivos elegidos necesitan {need}, pero en esa carpeta solo quedan {free} libres.",
  "How often?":
    "¿Con qué frecuencia?",
  "Back up this folder every":
    "Hacer copia de esta carpeta cada",
  "2 days":
    "2 días",
  "5 days":
    "5 días",
  "10 days":
    "10 días",
  "15 days":
    "15 días",
  "Start backing up":
    "Empezar a hacer copias",
  "Cancel":
    "Cancelar",
  "Can't reach the app":
    "No se puede conectar con la aplicación",
  "Reopen Velquin from your system tray.":
    "Vuelve a abrir Velquin desde la bandeja del sistema.",
  "Can't reach your Velquin account right now. Backups go on once it answers again.":
    "No se puede conectar con tu cuenta de Velquin en este momento. Las copias de seguridad seguirán cuando vuelva a responder.",
  "Something went wrong":
    "Algo salió mal",
  "velquin.example.com":
    "velquin.ejemplo.es",
  "XXXXX-XXXXX-XXXXX-…":
    "XXXXX-XXXXX-XXXXX-…",
  "bad request":
    "solicitud no válida",
  "Can't open that folder.":
    "No se puede abrir esa carpeta.",
  "Your backups haven't been read yet.":
    "Tus copias de seguridad aún no se han leído.",
  "That folder isn't in your backups.":
    "Esa carpeta no está en tus copias de seguridad.",
  "That file isn't in your backups.":
    "Ese archivo no está en tus copias de seguridad.",
  "Type a name for the new folder.":
    "Escribe un nombre para la carpeta nueva.",
  "That name can't be used for a folder.":
    "Ese nombre no se puede usar para una carpeta.",
  "Something with that name is already there.":
    "Ya hay algo con ese nombre ahí.",
  "Couldn't make that folder.":
    "No se pudo crear esa carpeta.",
  "Connect your account first.":
    "Primero conecta tu cuenta.",
  "Create a recovery key first.":
    "Primero crea una clave de recuperación.",
  "Enter your recovery key first — nothing is backed up until then.":
    "Primero introduce tu clave de recuperación: hasta entonces no se copia nada.",
  "Pick how long to pause backups.":
    "Elija durante cuánto tiempo pausar las copias de seguridad.",
  "Backups are paused — resume them first.":
    "Las copias de seguridad están en pausa; reanúdelas primero.",
  "No recovery key on this computer.":
    "No hay ninguna clave de recuperación en este ordenador.",
  "Pick how often to back up.":
    "Elige con qué frecuencia hacer copias.",
  "That folder doesn't exist.":
    "Esa carpeta no existe.",
  "That folder is already being backed up.":
    "Esa carpeta ya tiene copia de seguridad.",
  "That folder isn't being backed up.":
    "Esa carpeta no tiene copia de seguridad.",
  "Type a rule, such as *.tmp or node_modules/.":
    "Escribe una regla, como *.tmp o node_modules/.",
  "A rule can't start with #: that makes it a comment. Write \\# for a name that starts with #.":
    "Una regla no puede empezar con #: eso la convierte en un comentario. Escribe \\# para un nombre que empieza con #.",
  "Add a name after the !, such as !keep.tmp.":
    "Añade un nombre después del !, como !keep.tmp.",
  "A rule needs a name, not only /.":
    "Una regla necesita un nombre, no solo /.",
  "This rule opens a [ that it never closes.":
    "Esta regla abre un [ que nunca cierra.",
  "This rule ends with a \\ that escapes nothing.":
    "Esta regla termina con una \\ que no escapa nada.",
  "A rule is one line.":
    "Una regla ocupa una sola línea.",
  "Type the size in whole MB, or leave it empty for no limit.":
    "Escribe el tamaño en MB enteros, o déjalo vacío para no poner límite.",
  "That's a valid key, but not the one for this account.":
    "Es una clave válida, pero no es la de esta cuenta.",
  "This recovery key does not belong to this account":
    "Esta clave de recuperación no pertenece a esta cuenta",
  "This account doesn't have a recovery key yet — create one instead.":
    "Esta cuenta todavía no tiene clave de recuperación: crea una.",
  "This computer already has a recovery key.":
    "Este ordenador ya tiene una clave de recuperación.",
  "Waiting for your recovery key before backing anything up.":
    "Esperando tu clave de recuperación antes de hacer ninguna copia.",
  "A limit can't be below zero.":
    "Un límite no puede ser menor que cero.",
  "{n} file couldn't be backed up — see Recent backups":
    "{n} archivo no se pudo copiar — consulta Copias recientes",
  "{n} files couldn't be backed up — see Recent backups":
    "{n} archivos no se pudieron copiar — consulta Copias recientes",
  "Your Velquin storage is full ({used} of {total} used). Make room on the website: {site}":
    "Tu almacenamiento de Velquin está lleno ({used} de {total} usados). Libera espacio en el sitio web: {site}",
  "The folder {path} is missing or can't be read, so it isn't backed up.":
    "La carpeta {path} no está o no se puede leer, así que no se copia.",
  "The recovery key on this computer can't be opened, so nothing is backed up. Open Velquin Backup to enter it again.":
    "La clave de recuperación de este equipo no se puede abrir, así que no se copia nada. Abre Velquin Backup para introducirla de nuevo.",
  "No backup of {folder} for {n} days":
    "Sin copia de {folder} desde hace {n} días",
  "Backup finished — {n} file backed up":
    "Copia terminada — {n} archivo copiado",
  "Backup finished — {n} files backed up":
    "Copia terminada — {n} archivos copiados",
  "Waiting for an unmetered connection":
    "Esperando una conexión sin uso medido",
  "Waiting for the computer to be plugged in":
    "Esperando a que el equipo se conecte a la corriente",
  "this file wasn't encrypted with your recovery key":
    "este archivo no se cifró con tu clave de recuperación",
  "a backup is damaged or incomplete, so it was skipped":
    "una copia está dañada o incompleta, así que se omitió",
  "that doesn't look like a recovery key — check for a missing or mistyped character":
    "eso no parece una clave de recuperación: comprueba si falta algún carácter o hay alguno mal escrito",
  "that recovery key has a typo — check it against your saved copy":
    "esa clave de recuperación tiene un error: compárala con tu copia guardada",
  "this isn't an encrypted Velquin backup":
    "esto no es una copia cifrada de Velquin",
  "this account already has a recovery key — enter it instead of making a new one":
    "esta cuenta ya tiene una clave de recuperación: introdúcela en lugar de crear una nueva",
  "can't reach the server":
    "no se puede conectar con el servidor",
  "can't reach that address":
    "no se puede conectar con esa dirección",
  "that code isn't valid, or it was revoked":
    "ese código no es válido o se revocó",
  "that address doesn't look like a Velquin server":
    "esa dirección no parece un servidor de Velquin",
  "this computer was disconnected — reconnect it with a new device code":
    "este ordenador se desconectó: vuelve a conectarlo con un nuevo código de dispositivo",
  "Stoweld isn't active on your account — add it to a storage plan on the website":
    "Stoweld no está activo en tu cuenta: añádelo a un plan de almacenamiento en el sitio web",
  "your Velquin storage is full — free some space or get a bigger plan":
    "tu almacenamiento de Velquin está lleno: libera espacio o contrata un plan mayor",
  "Velquin storage isn't answering right now — it will try again soon":
    "El almacenamiento de Velquin no responde ahora mismo: se volverá a intentar pronto",
  "the key saved on this computer doesn't match your account any more":
    "la clave guardada en este ordenador ya no coincide con tu cuenta",
  "Choose a folder for each backed-up folder that isn't on this computer.":
    "Elige una carpeta para cada carpeta copiada que no está en este ordenador.",
  "unsafe path in backup":
    "ruta no segura en la copia",
  "empty path in backup":
    "ruta vacía en la copia",
});

// Tried in order when a text has no entry of its own; $1 keeps the captured text.
i18n.registerPatterns("es", [
  ["^the server answered (\\d+) — is the address right\\?$",
   "el servidor respondió $1: ¿es correcta la dirección?"],
  ["^the server answered (\\d+)$",
   "el servidor respondió $1"],
  ["^the server refused a file \\(error (\\d+)\\)$",
   "el servidor rechazó un archivo (error $1)"],
  ["^Couldn't save your key: (.+)$",
   "No se pudo guardar tu clave: $1"],
  ["^Couldn't save your settings: (.+)$",
   "No se pudieron guardar tus ajustes: $1"],
  ["^Couldn't get your list of backups: (.+)$",
   "No se pudo obtener tu lista de copias: $1"],
  ["^couldn't download a backup: (.+)$",
   "no se pudo descargar una copia: $1"],
]);
