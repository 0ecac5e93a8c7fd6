// German texts of the control page, keyed by the English text.
// Same keys in the same order in every language file (see i18n-keys.json);
// "Velquin", "Stoweld" and "Velquin Backup" stay as they are.
i18n.register("de", {
  "Paste the device code shown on the website.":
    "Füge den Gerätecode ein, der auf der Website angezeigt wird.",
  "Server: {server}":
    "Server: {server}",
  "Use another server":
    "Anderen Server verwenden",
  "First backup":
    "Erste Sicherung",
  "Start now":
    "Jetzt starten",
  "Wait — first backup in {n} days":
    "Warten – erste Sicherung in {n} Tagen",
  "GB":
    "GB",
  "MB":
    "MB",
  "kB":
    "kB",
  "not yet":
    "noch nicht",
  "just now":
    "gerade eben",
  "{n} min ago":
    "vor {n} Min.",
  "{n} h ago":
    "vor {n} Std.",
  "{n} days ago":
    "vor {n} Tagen",
  "soon":
    "bald",
  "today":
    "heute",
  "tomorrow":
    "morgen",
  "in {n} days":
    "in {n} Tagen",
  "Connect your Velquin account":
    "Verbinde dein Velquin-Konto",
  "This app backs up folders from your computer to your private Velquin storage, automatically.":
    "Diese App sichert Ordner deines Computers automatisch in deinem privaten Velquin-Speicher.",
  "On the Velquin website, open the <b>Stoweld</b> tab and click <b>+ Add a computer</b>.":
    "Öffne auf der Velquin-Website den Tab <b>Stoweld</b> und klicke auf <b>+ Computer hinzufügen</b>.",
  "Copy the code it shows you (it's shown only once) and paste it here. If you lose it, just add the computer again to get a new one.":
    "Kopiere den angezeigten Code (er wird nur einmal angezeigt) und füge ihn hier ein. Wenn du ihn verlierst, füge den Computer einfach erneut hinzu, um einen neuen zu erhalten.",
  "Velquin address":
    "Velquin-Adresse",
  "Device code":
    "Gerätecode",
  "Paste your code":
    "Code einfügen",
  "Connect":
    "Verbinden",
  "Checking…":
    "Wird geprüft…",
  "Stoweld is a premium add-on. Your files stay private — they can never be shared.":
    "Stoweld ist eine Premium-Erweiterung. Deine Dateien bleiben privat – sie können niemals geteilt werden.",
  "Velquin Backup":
    "Velquin Backup",
  "Automatic, encrypted folder backup":
    "Automatische, verschlüsselte Ordnersicherung",
  "Waiting for your recovery key":
    "Warten auf deinen Wiederherstellungsschlüssel",
  "Nothing is backed up until your files can be protected.":
    "Es wird nichts gesichert, bis deine Dateien geschützt werden können.",
  "Backing up…":
    "Sicherung läuft…",
  "Getting ready":
    "Wird vorbereitet",
  "Some files couldn't be backed up":
    "Einige Dateien konnten nicht gesichert werden",
  "The Velquin server can't be reached. Check your internet connection.":
    "Der Velquin-Server ist nicht erreichbar. Prüfe deine Internetverbindung.",
  "The connection to the Velquin server timed out.":
    "Die Verbindung zum Velquin-Server hat das Zeitlimit überschritten.",
  "The server's certificate isn't trusted, so nothing was sent.":
    "Dem Zertifikat des Servers wird nicht vertraut, daher wurde nichts gesendet.",
  "The server answered with an error ({code}).":
    "Der Server hat mit einem Fehler geantwortet ({code}).",
  "Your Velquin storage is full.":
    "Dein Velquin-Speicher ist voll.",
  "Stoweld isn't active on your account.":
    "Stoweld ist in deinem Konto nicht aktiv.",
  "This computer was disconnected from your account.":
    "Dieser Computer wurde von deinem Konto getrennt.",
  "A file couldn't be read: {path}":
    "Eine Datei konnte nicht gelesen werden: {path}",
  "Details":
    "Einzelheiten",
  "Ready":
    "Bereit",
  "Add a folder to start backing up.":
    "Füge einen Ordner hinzu, um mit der Sicherung zu beginnen.",
  "Everything is backed up":
    "Alles ist gesichert",
  "Last backup: {when}":
    "Letzte Sicherung: {when}",
  "Last backup {when} — {outcome}":
    "Letzte Sicherung {when} — {outcome}",
  "today {time}":
    "heute {time}",
  "all files backed up":
    "alle Dateien gesichert",
  "all files restored":
    "alle Dateien wiederhergestellt",
  "{n} file failed":
    "{n} Datei fehlgeschlagen",
  "{n} files failed":
    "{n} Dateien fehlgeschlagen",
  "couldn't run":
    "konnte nicht laufen",
  "stopped":
    "angehalten",
  "Recent backups":
    "Letzte Sicherungen",
  "No backups yet.":
    "Noch keine Sicherungen.",
  "Backup":
    "Sicherung",
  "Restore":
    "Wiederherstellung",
  "{up} uploaded, {same} unchanged, {failed} failed":
    "{up} hochgeladen, {same} unverändert, {failed} fehlgeschlagen",
  "{done} restored, {failed} failed":
    "{done} wiederhergestellt, {failed} fehlgeschlagen",
  "Show failed files":
    "Fehlgeschlagene Dateien zeigen",
  "Hide failed files":
    "Fehlgeschlagene Dateien ausblenden",
  "Tell me when each backup finishes":
    "Mich nach jeder Sicherung benachrichtigen",
  "Quit Velquin Backup":
    "Velquin Backup beenden",
  "Quit Velquin Backup? Nothing is backed up until it starts again.":
    "Velquin Backup beenden? Bis zum nächsten Start wird nichts gesichert.",
  "Velquin Backup has quit.":
    "Velquin Backup wurde beendet.",
  "You can close this window.":
    "Du kannst dieses Fenster schließen.",
  "You can close this window — Velquin Backup keeps running in the background. To stop it, choose Quit Velquin Backup.":
    "Du kannst dieses Fenster schließen – Velquin Backup läuft im Hintergrund weiter. Zum Beenden wähle „Velquin Backup beenden“.",
  "Start Velquin Backup again from your applications menu.":
    "Starte Velquin Backup erneut über das Anwendungsmenü.",
  "Not backed up yet — first backup on {date}":
    "Noch nicht gesichert – erste Sicherung am {date}",
  "Your files aren't in your Velquin until then.":
    "Bis dahin sind deine Dateien nicht in deinem Velquin.",
  "{n} uploaded so far":
    "{n} bisher hochgeladen",
  "{done} of {total} file":
    "{done} von {total} Datei",
  "{done} of {total} files":
    "{done} von {total} Dateien",
  "{done} of {total} {unit}":
    "{done} von {total} {unit}",
  "less than a minute left":
    "weniger als eine Minute übrig",
  "about {n} minute left":
    "noch etwa {n} Minute",
  "about {n} minutes left":
    "noch etwa {n} Minuten",
  "about {n} hour left":
    "noch etwa {n} Stunde",
  "about {n} hours left":
    "noch etwa {n} Stunden",
  "about {n} day left":
    "noch etwa {n} Tag",
  "about {n} days left":
    "noch etwa {n} Tage",
  "Waiting for the server…":
    "Warten auf den Server…",
  "Stop":
    "Anhalten",
  "Stopping…":
    "Wird angehalten…",
  "Pause backups":
    "Sicherungen pausieren",
  "For 1 hour":
    "Für 1 Stunde",
  "Until tomorrow":
    "Bis morgen",
  "Until I resume them":
    "Bis ich sie fortsetze",
  "Resume backups":
    "Sicherungen fortsetzen",
  "Backups are paused":
    "Sicherungen sind pausiert",
  "Until {when}":
    "Bis {when}",
  "Until you resume them.":
    "Bis Sie sie fortsetzen.",
  "The last backup was stopped":
    "Die letzte Sicherung wurde angehalten",
  "What it hadn't sent goes with the next backup.":
    "Was noch nicht gesendet war, geht mit der nächsten Sicherung.",
  "The restore was stopped. Files it hadn't finished were removed.":
    "Die Wiederherstellung wurde angehalten. Nicht fertige Dateien wurden entfernt.",
  "{n} file is larger than this server allows and was left out.":
    "{n} Datei ist größer, als dieser Server erlaubt, und wurde ausgelassen.",
  "{n} files are larger than this server allows and were left out.":
    "{n} Dateien sind größer, als dieser Server erlaubt, und wurden ausgelassen.",
  "Stoweld isn't active on this account. Add it to a storage plan on the website.":
    "Stoweld ist für dieses Konto nicht aktiv. Füge es auf der Website zu einem Speichertarif hinzu.",
  "Enter your recovery key":
    "Gib deinen Wiederherstellungsschlüssel ein",
  "Your backups are encrypted so only you can read them.":
    "Deine Sicherungen sind verschlüsselt, damit nur du sie lesen kannst.",
  "This computer's saved key isn't valid any more, so type your recovery key again.":
    "Der auf diesem Computer gespeicherte Schlüssel ist nicht mehr gültig, gib deinen Wiederherstellungsschlüssel also erneut ein.",
  "Your account already has a recovery key — it was made the first time you set up Velquin Backup.":
    "Dein Konto hat bereits einen Wiederherstellungsschlüssel – er wurde bei der ersten Einrichtung von Velquin Backup erstellt.",
  "<b>Where to find it:</b> it was created on <b>{device}</b>. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Wo du ihn findest:</b> Er wurde auf <b>{device}</b> erstellt. Öffne dort Velquin Backup und klicke auf <b>Meinen Wiederherstellungsschlüssel anzeigen</b> (oder sieh in der Kopie in deinem Passwort-Manager nach). Verloren? Öffne auf der Velquin-Website den Tab Stoweld und wähle <b>Wiederherstellungsschlüssel verloren?</b>",
  "<b>Where to find it:</b> on the computer where you first set it up. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Wo du ihn findest:</b> auf dem Computer, auf dem du die App zuerst eingerichtet hast. Öffne dort Velquin Backup und klicke auf <b>Meinen Wiederherstellungsschlüssel anzeigen</b> (oder sieh in der Kopie in deinem Passwort-Manager nach). Verloren? Öffne auf der Velquin-Website den Tab Stoweld und wähle <b>Wiederherstellungsschlüssel verloren?</b>",
  "Recovery key":
    "Wiederherstellungsschlüssel",
  "Unlock":
    "Entsperren",
  "Protect your backups":
    "Schütze deine Sicherungen",
  "Your files are encrypted on this computer before they're uploaded, so nobody — not even Velquin — can read them. You'll get a <b>recovery key</b> to keep safe.":
    "Deine Dateien werden auf diesem Computer verschlüsselt, bevor sie hochgeladen werden, sodass niemand – nicht einmal Velquin – sie lesen kann. Du erhältst einen <b>Wiederherstellungsschlüssel</b>, den du sicher aufbewahren solltest.",
  "If you lose the key, your backups can't be opened by anyone. That's what makes them private.":
    "Wenn du den Schlüssel verlierst, kann niemand deine Sicherungen öffnen. Genau das macht sie privat.",
  "Create my recovery key":
    "Meinen Wiederherstellungsschlüssel erstellen",
  "Your recovery key isn't confirmed yet":
    "Dein Wiederherstellungsschlüssel ist noch nicht bestätigt",
  "It was made on this computer. Keep a copy somewhere safe, then confirm it: nothing is backed up until you do.":
    "Er wurde auf diesem Computer erstellt. Bewahre eine Kopie an einem sicheren Ort auf und bestätige ihn dann: Bis dahin wird nichts gesichert.",
  "Confirm your recovery key":
    "Wiederherstellungsschlüssel bestätigen",
  "Restore my files":
    "Meine Dateien wiederherstellen",
  "Bring your backed-up files back, decrypted, into a folder you choose.":
    "Hol deine gesicherten Dateien entschlüsselt in einen Ordner deiner Wahl zurück.",
  "Restore…":
    "Wiederherstellen…",
  "Restoring… {done} of {total}":
    "Wiederherstellung… {done} von {total}",
  "No backups to restore yet.":
    "Noch keine Sicherungen zum Wiederherstellen.",
  "Restored {n} file into <b>{dest}</b>.":
    "{n} Datei in <b>{dest}</b> wiederhergestellt.",
  "Restored {n} files into <b>{dest}</b>.":
    "{n} Dateien in <b>{dest}</b> wiederhergestellt.",
  "Restored {n} file where it was.":
    "{n} Datei dort wiederhergestellt, wo sie war.",
  "Restored {n} files where they were.":
    "{n} Dateien dort wiederhergestellt, wo sie waren.",
  "One was already there as it was backed up and was left as it is.":
    "Eine Datei war schon so dort, wie sie gesichert wurde, und blieb unverändert.",
  "{n} were already there as they were backed up and were left as they are.":
    "{n} Dateien waren schon so dort, wie sie gesichert wurden, und blieben unverändert.",
  "{n} couldn't be restored.":
    "Nicht wiederhergestellt: {n}.",
  "Folders":
    "Ordner",
  "+ Add folder":
    "+ Ordner hinzufügen",
  "No folders yet. Pick your Pictures or Documents folder to begin.":
    "Noch keine Ordner. Wähle zum Start deinen Bilder- oder Dokumente-Ordner.",
  "Back up now":
    "Jetzt sichern",
  "Enter your recovery key first":
    "Gib zuerst deinen Wiederherstellungsschlüssel ein",
  "Enter your recovery key first.":
    "Gib zuerst deinen Wiederherstellungsschlüssel ein.",
  "Confirm your recovery key first":
    "Bestätige zuerst deinen Wiederherstellungsschlüssel",
  "Confirm your recovery key first.":
    "Bestätige zuerst deinen Wiederherstellungsschlüssel.",
  "Folder not found — is the drive connected?":
    "Ordner nicht gefunden – ist das Laufwerk angeschlossen?",
  "{files} · last backup: {last} · next: {next}":
    "{files} · letzte Sicherung: {last} · nächste: {next}",
  "{n} file backed up":
    "{n} Datei gesichert",
  "{n} files backed up":
    "{n} Dateien gesichert",
  "Every {n} days":
    "Alle {n} Tage",
  "How often to back up this folder":
    "Wie oft dieser Ordner gesichert wird",
  "Remove":
    "Entfernen",
  "Leave out…":
    "Auslassen…",
  "Leave out":
    "Auslassen",
  "No rules yet: everything in this folder is backed up.":
    "Noch keine Regeln: Alles in diesem Ordner wird gesichert.",
  "Suggestions":
    "Vorschläge",
  "Caches":
    "Caches",
  "Build output":
    "Build-Ausgaben",
  "Virtual machine images":
    "Images virtueller Maschinen",
  "Trash":
    "Papierkorb",
  "A rule, such as *.tmp or node_modules/":
    "Eine Regel, z. B. *.tmp oder node_modules/",
  "Add":
    "Hinzufügen",
  "Leave out folders marked as caches":
    "Als Cache markierte Ordner auslassen",
  "Leave out files larger than":
    "Dateien auslassen, die größer sind als",
  "Counting…":
    "Wird gezählt…",
  "This leaves out {n} file, {size}":
    "Damit wird {n} Datei ausgelassen, {size}",
  "This leaves out {n} files, {size}":
    "Damit werden {n} Dateien ausgelassen, {size}",
  "Save":
    "Speichern",
  "Left out by your rules: {files}, {folders}.":
    "Durch deine Regeln ausgelassen: {files}, {folders}.",
  "{n} folder":
    "{n} Ordner",
  "{n} folders":
    "{n} Ordner",
  "Stop backing up this folder? Files already backed up stay in your Velquin.":
    "Sicherung dieses Ordners beenden? Bereits gesicherte Dateien bleiben in deinem Velquin.",
  "Your account":
    "Dein Konto",
  "Disconnect":
    "Trennen",
  "{used} of {total} used":
    "{used} von {total} belegt",
  "Start Velquin Backup when I sign in":
    "Velquin Backup bei der Anmeldung starten",
  "Shortcut on my desktop":
    "Verknüpfung auf meinem Desktop",
  "“Send to Velquin” in my file manager's right-click menu":
    "„An Velquin senden“ im Rechtsklick-Menü meines Dateimanagers",
  "Network and power":
    "Netzwerk und Strom",
  "Limit upload to":
    "Upload begrenzen auf",
  "Limit download to":
    "Download begrenzen auf",
  "MB/s":
    "MB/s",
  "Don't back up on metered connections":
    "Nicht über getaktete Verbindungen sichern",
  "Don't back up on battery":
    "Nicht im Akkubetrieb sichern",
  "“Back up now” backs up anyway.":
    "„Jetzt sichern“ sichert trotzdem.",
  "This connection is metered: backing up now may use up your data plan.":
    "Diese Verbindung ist getaktet: Jetzt zu sichern kann dein Datenvolumen aufbrauchen.",
  "Show my recovery key":
    "Meinen Wiederherstellungsschlüssel anzeigen",
  "No keyring is available: your recovery key is stored without protection on this computer.":
    "Kein Schlüsselbund verfügbar: Dein Wiederherstellungsschlüssel ist auf diesem Computer ungeschützt gespeichert.",
  "Install a keyring such as GNOME Keyring (package gnome-keyring) or KeePassXC with its Secret Service turned on, then restart Velquin Backup.":
    "Installiere einen Schlüsselbund wie GNOME Keyring (Paket gnome-keyring) oder KeePassXC mit eingeschaltetem Secret Service und starte Velquin Backup dann neu.",
  "Disconnect this computer? Files already backed up stay in your Velquin. You'll need your recovery key to restore them or to back up again.":
    "Diesen Computer trennen? Bereits gesicherte Dateien bleiben in deinem Velquin. Du brauchst deinen Wiederherstellungsschlüssel, um sie wiederherzustellen oder wieder zu sichern.",
  "You can close this window — Velquin Backup keeps working from the system tray.":
    "Du kannst dieses Fenster schließen – Velquin Backup arbeitet im Infobereich weiter.",
  "Close":
    "Schließen",
  "Your recovery key":
    "Dein Wiederherstellungsschlüssel",
  "This is the only way to open your backups if you lose this computer. <b>Velquin can't recover it for you</b> — keep a copy somewhere safe, like a password manager or a printed page. Anyone with it can open your backups, so keep it private.":
    "Nur damit kannst du deine Sicherungen öffnen, wenn du diesen Computer verlierst. <b>Velquin kann ihn nicht für dich wiederherstellen</b> – bewahre eine Kopie an einem sicheren Ort auf, etwa in einem Passwort-Manager oder als Ausdruck. Wer ihn hat, kann deine Sicherungen öffnen, also halte ihn geheim.",
  "Copy":
    "Kopieren",
  "Copied":
    "Kopiert",
  "Save as a file":
    "Als Datei speichern",
  "Print":
    "Drucken",
  "To be sure you have a copy, type the last part of your key (after the final dash)":
    "Um sicherzugehen, dass du eine Kopie hast, tippe den letzten Teil deines Schlüssels ein (nach dem letzten Bindestrich)",
  "e.g. the last few characters":
    "z. B. die letzten Zeichen",
  "Continue":
    "Weiter",
  "Velquin Stoweld recovery key":
    "Velquin-Stoweld-Wiederherstellungsschlüssel",
  "Keep this somewhere safe. Without it, your backups can't be opened by anyone.":
    "Bewahre ihn an einem sicheren Ort auf. Ohne ihn kann niemand deine Sicherungen öffnen.",
  "Velquin Backup — recovery key":
    "Velquin Backup – Wiederherstellungsschlüssel",
  "Keep this page somewhere safe — a locked drawer or a safe. Don't leave it lying around.":
    "Bewahre diese Seite sicher auf – in einer abschließbaren Schublade oder einem Tresor. Lass sie nicht herumliegen.",
  "Anyone who has this key can open your backups. Don't photograph it or store it in an unprotected place.":
    "Wer diesen Schlüssel hat, kann deine Sicherungen öffnen. Fotografiere ihn nicht und bewahre ihn nicht ungeschützt auf.",
  "If you lose it, nobody — not even Velquin — can open your backups.":
    "Wenn du ihn verlierst, kann niemand – nicht einmal Velquin – deine Sicherungen öffnen.",
  "To use it: open Velquin Backup on a computer, choose “Enter your recovery key”, and type or paste the key above.":
    "So verwendest du ihn: Öffne Velquin Backup auf einem Computer, wähle „Gib deinen Wiederherstellungsschlüssel ein“ und tippe oder füge den Schlüssel oben ein.",
  "Account: {name}":
    "Konto: {name}",
  "on {server}":
    "auf {server}",
  "Printed {date}":
    "Gedruckt am {date}",
  "Choose a location":
    "Wähle einen Ort",
  "Back":
    "Zurück",
  "No folders inside.":
    "Keine Ordner darin.",
  "Choose where to restore your files":
    "Wähle, wohin deine Dateien wiederhergestellt werden",
  "Choose a folder to back up":
    "Wähle einen Ordner zum Sichern",
  "Restore into this folder":
    "In diesen Ordner wiederherstellen",
  "Back up this folder":
    "Diesen Ordner sichern",
  "Choose what to restore…":
    "Auswählen, was wiederhergestellt wird…",
  "Choose this folder":
    "Diesen Ordner wählen",
  "New folder":
    "Neuer Ordner",
  "Name of the new folder":
    "Name des neuen Ordners",
  "Make folder":
    "Ordner anlegen",
  "Choose what to restore":
    "Auswählen, was wiederhergestellt wird",
  "Search your backups":
    "In deinen Sicherungen suchen",
  "Search by name or path":
    "Nach Name oder Pfad suchen",
  "As it was on":
    "Stand vom",
  "Leave empty for the newest version of each file.":
    "Leer lassen für die neueste Version jeder Datei.",
  "Choose a folder…":
    "Ordner wählen…",
  "Restore into":
    "Wiederherstellen in",
  "A folder I choose":
    "Einen Ordner, den ich wähle",
  "Where they were":
    "Dort, wo sie waren",
  "Files already there as they were backed up are left as they are; nothing is overwritten.":
    "Dateien, die schon so dort liegen, wie sie gesichert wurden, bleiben unverändert; nichts wird überschrieben.",
  "Not on this computer":
    "Nicht auf diesem Computer",
  "No folder chosen yet":
    "Noch kein Ordner gewählt",
  "Restore the chosen files":
    "Ausgewählte Dateien wiederherstellen",
  "Reading your backups…":
    "Deine Sicherungen werden gelesen…",
  "Reading your backups… {done} of {total}":
    "Deine Sicherungen werden gelesen… {done} von {total}",
  "{n} backup couldn't be opened and isn't listed.":
    "{n} Sicherung ließ sich nicht öffnen und wird nicht angezeigt.",
  "{n} backups couldn't be opened and aren't listed.":
    "{n} Sicherungen ließen sich nicht öffnen und werden nicht angezeigt.",
  "Nothing matches that name.":
    "Nichts passt zu diesem Namen.",
  "Only the first {n} matches are shown; type more of the name.":
    "Nur die ersten {n} Treffer werden angezeigt; gib mehr vom Namen ein.",
  "{n} file":
    "{n} Datei",
  "{n} files":
    "{n} Dateien",
  "{n} version":
    "{n} Version",
  "{n} versions":
    "{n} Versionen",
  "Version of {date}":
    "Version vom {date}",
  "{n} byte":
    "{n} Byte",
  "{n} bytes":
    "{n} Byte",
  "KB":
    "KB",
  "{n} file chosen, {size}":
    "{n} Datei ausgewählt, {size}",
  "{n} files chosen, {size}":
    "{n} Dateien ausgewählt, {size}",
  "None of the chosen files had been backed up by that day.":
    "Keine der ausgewählten Dateien war an diesem Tag schon gesichert.",
  "The chosen files need {need}, but only {free} is free in that folder.":
    "Die ausgewählten Dateien brauchen {need}, in diesem Ordner sind aber nur {free} frei.",
  "How often?":
    "Wie oft?",
  "Back up this folder every":
    "Diesen Ordner sichern alle",
  "2 days":
    "2 Tage",
  "5 days":
    "5 Tage",
  "10 days":
    "10 Tage",
  "15 days":
    "15 Tage",
  "Start backing up":
    "Sicherung starten",
  "Cancel":
    "Abbrechen",
  "Can't reach the app":
    "Die App ist nicht erreichbar",
  "Reopen Velquin from your system tray.":
    "Öffne Velquin erneut über den Infobereich.",
  "Can't reach your Velquin account right now. Backups go on once it answers again.":
    "Dein Velquin-Konto ist gerade nicht erreichbar. Die Sicherungen gehen weiter, sobald es wieder antwortet.",
  "Something went wrong":
    "Etwas ist schiefgelaufen",
  "velquin.example.com":
    "velquin.beispiel.de",
  "XXXXX-XXXXX-XXXXX-…":
    "XXXXX-XXXXX-XXXXX-…",
  "bad request":
    "Ungültige Anfrage",
  "Can't open that folder.":
    "Dieser Ordner kann nicht geöffnet werden.",
  "Your backups haven't been read yet.":
    "Deine Sicherungen wurden noch nicht gelesen.",
  "That folder isn't in your backups.":
    "Dieser Ordner ist nicht in deinen Sicherungen.",
  "That file isn't in your backups.":
    "Diese Datei ist nicht in deinen Sicherungen.",
  "Type a name for the new folder.":
    "Gib einen Namen für den neuen Ordner ein.",
  "That name can't be used for a folder.":
    "Dieser Name kann nicht für einen Ordner verwendet werden.",
  "Something with that name is already there.":
    "Dort gibt es schon etwas mit diesem Namen.",
  "Couldn't make that folder.":
    "Dieser Ordner konnte nicht angelegt werden.",
  "Connect your account first.":
    "Verbinde zuerst dein Konto.",
  "Create a recovery key first.":
    "Erstelle zuerst einen Wiederherstellungsschlüssel.",
  "Enter your recovery key first — nothing is backed up until then.":
    "Gib zuerst deinen Wiederherstellungsschlüssel ein – bis dahin wird nichts gesichert.",
  "Pick how long to pause backups.":
    "Wählen Sie, wie lange die Sicherungen pausieren sollen.",
  "Backups are paused — resume them first.":
    "Sicherungen sind pausiert — setzen Sie sie zuerst fort.",
  "No recovery key on this computer.":
    "Auf diesem Computer ist kein Wiederherstellungsschlüssel vorhanden.",
  "Pick how often to back up.":
    "Wähle, wie oft gesichert werden soll.",
  "That folder doesn't exist.":
    "Dieser Ordner existiert nicht.",
  "That folder is already being backed up.":
    "Dieser Ordner wird bereits gesichert.",
  "That folder isn't being backed up.":
    "Dieser Ordner wird nicht gesichert.",
  "Type a rule, such as *.tmp or node_modules/.":
    "Gib eine Regel ein, z. B. *.tmp oder node_modules/.",
  "A rule can't start with #: that makes it a comment. Write \\# for a name that starts with #.":
    "Eine Regel kann nicht mit # beginnen: Das macht sie zu einem Kommentar. Schreibe \\# für einen Namen, der mit # beginnt.",
  "Add a name after the !, such as !keep.tmp.":
    "Füge nach dem ! einen Namen hinzu, z. B. !keep.tmp.",
  "A rule needs a name, not only /.":
    "Eine Regel braucht einen Namen, nicht nur /.",
  "This rule opens a [ that it never closes.":
    "Diese Regel öffnet eine [, die sie nie schließt.",
  "This rule ends with a \\ that escapes nothing.":
    "Diese Regel endet mit einem \\, der nichts maskiert.",
  "A rule is one line.":
    "Eine Regel besteht aus einer einzigen Zeile.",
  "Type the size in whole MB, or leave it empty for no limit.":
    "Gib die Größe in ganzen MB ein, oder lass das Feld leer für keine Grenze.",
  "That's a valid key, but not the one for this account.":
    "Das ist ein gültiger Schlüssel, aber nicht der für dieses Konto.",
  "This recovery key does not belong to this account":
    "Dieser Wiederherstellungsschlüssel gehört nicht zu diesem Konto",
  "This account doesn't have a recovery key yet — create one instead.":
    "Dieses Konto hat noch keinen Wiederherstellungsschlüssel – erstelle stattdessen einen.",
  "This computer already has a recovery key.":
    "Dieser Computer hat bereits einen Wiederherstellungsschlüssel.",
  "Waiting for your recovery key before backing anything up.":
    "Warte auf deinen Wiederherstellungsschlüssel, bevor etwas gesichert wird.",
  "A limit can't be below zero.":
    "Ein Limit kann nicht unter null liegen.",
  "{n} file couldn't be backed up — see Recent backups":
    "{n} Datei konnte nicht gesichert werden — siehe Letzte Sicherungen",
  "{n} files couldn't be backed up — see Recent backups":
    "{n} Dateien konnten nicht gesichert werden — siehe Letzte Sicherungen",
  "Your Velquin storage is full ({used} of {total} used). Make room on the website: {site}":
    "Dein Velquin-Speicher ist voll ({used} von {total} belegt). Schaffe Platz auf der Website: {site}",
  "The folder {path} is missing or can't be read, so it isn't backed up.":
    "Der Ordner {path} fehlt oder ist nicht lesbar und wird daher nicht gesichert.",
  "The recovery key on this computer can't be opened, so nothing is backed up. Open Velquin Backup to enter it again.":
    "Der Wiederherstellungsschlüssel auf diesem Computer lässt sich nicht öffnen, daher wird nichts gesichert. Öffne Velquin Backup, um ihn erneut einzugeben.",
  "No backup of {folder} for {n} days":
    "Seit {n} Tagen keine Sicherung von {folder}",
  "Backup finished — {n} file backed up":
    "Sicherung abgeschlossen — {n} Datei gesichert",
  "Backup finished — {n} files backed up":
    "Sicherung abgeschlossen — {n} Dateien gesichert",
  "Waiting for an unmetered connection":
    "Warte auf eine nicht getaktete Verbindung",
  "Waiting for the computer to be plugged in":
    "Warte darauf, dass der Computer ans Stromnetz angeschlossen wird",
  "this file wasn't encrypted with your recovery key":
    "Diese Datei wurde nicht mit deinem Wiederherstellungsschlüssel verschlüsselt",
  "a backup is damaged or incomplete, so it was skipped":
    "Eine Sicherung ist beschädigt oder unvollständig und wurde daher übersprungen",
  "that doesn't look like a recovery key — check for a missing or mistyped character":
    "Das sieht nicht wie ein Wiederherstellungsschlüssel aus – prüfe, ob ein Zeichen fehlt oder falsch getippt ist",
  "that recovery key has a typo — check it against your saved copy":
    "Dieser Wiederherstellungsschlüssel enthält einen Tippfehler – vergleiche ihn mit deiner gespeicherten Kopie",
  "this isn't an encrypted Velquin backup":
    "Das ist keine verschlüsselte Velquin-Sicherung",
  "this account already has a recovery key — enter it instead of making a new one":
    "Dieses Konto hat bereits einen Wiederherstellungsschlüssel – gib ihn ein, statt einen neuen zu erstellen",
  "can't reach the server":
    "Der Server ist nicht erreichbar",
  "can't reach that address":
    "Diese Adresse ist nicht erreichbar",
  "that code isn't valid, or it was revoked":
    "Dieser Code ist ungültig oder wurde widerrufen",
  "that address doesn't look like a Velquin server":
    "Diese Adresse sieht nicht nach einem Velquin-Server aus",
  "this computer was disconnected — reconnect it with a new device code":
    "Dieser Computer wurde getrennt – verbinde ihn mit einem neuen Gerätecode erneut",
  "Stoweld isn't active on your account — add it to a storage plan on the website":
    "Stoweld ist für dein Konto nicht aktiv – füge es auf der Website zu einem Speichertarif hinzu",
  "your Velquin storage is full — free some space or get a bigger plan":
    "Dein Velquin-Speicher ist voll – gib Platz frei oder wähle einen größeren Tarif",
  "Velquin storage isn't answering right now — it will try again soon":
    "Der Velquin-Speicher antwortet gerade nicht – es wird bald erneut versucht",
  "the key saved on this computer doesn't match your account any more":
    "Der auf diesem Computer gespeicherte Schlüssel passt nicht mehr zu deinem Konto",
  "Choose a folder for each backed-up folder that isn't on this computer.":
    "Wähle einen Ordner für jeden gesicherten Ordner, der nicht auf diesem Computer ist.",
  "unsafe path in backup":
    "Unsicherer Pfad in der Sicherung",
  "empty path in backup":
    "Leerer Pfad in der Sicherung",
});

// Tried in order when a text has no entry of its own; $1 keeps the captured text.
i18n.registerPatterns("de", [
  ["^the server answered (\\d+) — is the address right\\?$",
   "Der Server hat mit $1 geantwortet – stimmt die Adresse?"],
  ["^the server answered (\\d+)$",
   "Der Server hat mit $1 geantwortet"],
  ["^the server refused a file \\(error (\\d+)\\)$",
   "Der Server hat eine Datei abgelehnt (Fehler $1)"],
  ["^Couldn't save your key: (.+)$",
   "Dein Schlüssel konnte nicht gespeichert werden: $1"],
  ["^Couldn't save your settings: (.+)$",
   "Deine Einstellungen konnten nicht gespeichert werden: $1"],
  ["^Couldn't get your list of backups: (.+)$",
   "Deine Sicherungsliste konnte nicht abgerufen werden: $1"],
  ["^couldn't download a backup: (.+)$",
   "Eine Sicherung konnte nicht heruntergeladen werden: $1"],
]);
