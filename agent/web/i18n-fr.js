// French as written in Canada texts of the control page, keyed by the English text.
// Same keys in the same order in every language file (see i18n-keys.json);
// "Velquin", "Stoweld" and "Velquin Backup" stay as they are.
i18n.register("fr", {
  "Paste the device code shown on the website.":
    "Collez le code d'appareil affiché sur le site Web.",
  "Server: {server}":
    "Serveur : {server}",
  "Use another server":
    "Utiliser un autre serveur",
  "First backup":
    "Première sauvegarde",
  "Start now":
    "Commencer maintenant",
  "Wait — first backup in {n} days":
    "Attendre — première sauvegarde dans {n} jours",
  "GB":
    "Go",
  "MB":
    "Mo",
  "kB":
    "ko",
  "not yet":
    "pas encore",
  "just now":
    "à l'instant",
  "{n} min ago":
    "il y a {n} min",
  "{n} h ago":
    "il y a {n} h",
  "{n} days ago":
    "il y a {n} jours",
  "soon":
    "bientôt",
  "today":
    "aujourd'hui",
  "tomorrow":
    "demain",
  "in {n} days":
    "dans {n} jours",
  "Connect your Velquin account":
    "Connectez votre compte Velquin",
  "This app backs up folders from your computer to your private Velquin storage, automatically.":
    "Cette application sauvegarde automatiquement des dossiers de votre ordinateur dans votre espace de stockage Velquin privé.",
  "On the Velquin website, open the <b>Stoweld</b> tab and click <b>+ Add a computer</b>.":
    "Sur le site Web de Velquin, ouvrez l'onglet <b>Stoweld</b> et cliquez sur <b>+ Ajouter un ordinateur</b>.",
  "Copy the code it shows you (it's shown only once) and paste it here. If you lose it, just add the computer again to get a new one.":
    "Copiez le code affiché (il n'est montré qu'une seule fois) et collez-le ici. Si vous le perdez, ajoutez simplement l'ordinateur de nouveau pour en obtenir un autre.",
  "Velquin address":
    "Adresse Velquin",
  "Device code":
    "Code d'appareil",
  "Paste your code":
    "Collez votre code",
  "Connect":
    "Connecter",
  "Checking…":
    "Vérification…",
  "Stoweld is a premium add-on. Your files stay private — they can never be shared.":
    "Stoweld est un module complémentaire payant. Vos fichiers restent privés — ils ne peuvent jamais être partagés.",
  "Velquin Backup":
    "Velquin Backup",
  "Automatic, encrypted folder backup":
    "Sauvegarde automatique et chiffrée de dossiers",
  "Waiting for your recovery key":
    "En attente de votre clé de récupération",
  "Nothing is backed up until your files can be protected.":
    "Rien n'est sauvegardé tant que vos fichiers ne peuvent pas être protégés.",
  "Backing up…":
    "Sauvegarde en cours…",
  "Getting ready":
    "Préparation",
  "Some files couldn't be backed up":
    "Certains fichiers n'ont pas pu être sauvegardés",
  "The Velquin server can't be reached. Check your internet connection.":
    "Le serveur Velquin est injoignable. Vérifiez votre connexion Internet.",
  "The connection to the Velquin server timed out.":
    "La connexion au serveur Velquin a expiré.",
  "The server's certificate isn't trusted, so nothing was sent.":
    "Le certificat du serveur n'est pas reconnu, rien n'a donc été envoyé.",
  "The server answered with an error ({code}).":
    "Le serveur a répondu par une erreur ({code}).",
  "Your Velquin storage is full.":
    "Votre stockage Velquin est plein.",
  "Stoweld isn't active on your account.":
    "Stoweld n'est pas actif sur votre compte.",
  "This computer was disconnected from your account.":
    "Cet ordinateur a été déconnecté de votre compte.",
  "A file couldn't be read: {path}":
    "Un fichier n'a pas pu être lu : {path}",
  "Details":
    "Détails",
  "Ready":
    "Prêt",
  "Add a folder to start backing up.":
    "Ajoutez un dossier pour commencer la sauvegarde.",
  "Everything is backed up":
    "Tout est sauvegardé",
  "Last backup: {when}":
    "Dernière sauvegarde : {when}",
  "Last backup {when} — {outcome}":
    "Dernière sauvegarde {when} — {outcome}",
  "today {time}":
    "aujourd'hui {time}",
  "all files backed up":
    "tous les fichiers sont sauvegardés",
  "all files restored":
    "tous les fichiers sont restaurés",
  "{n} file failed":
    "{n} fichier en échec",
  "{n} files failed":
    "{n} fichiers en échec",
  "couldn't run":
    "n'a pas pu avoir lieu",
  "stopped":
    "arrêtée",
  "Recent backups":
    "Sauvegardes récentes",
  "No backups yet.":
    "Aucune sauvegarde pour l'instant.",
  "Backup":
    "Sauvegarde",
  "Restore":
    "Restauration",
  "{up} uploaded, {same} unchanged, {failed} failed":
    "{up} envoyés, {same} inchangés, {failed} en échec",
  "{done} restored, {failed} failed":
    "{done} restaurés, {failed} en échec",
  "Show failed files":
    "Voir les fichiers en échec",
  "Hide failed files":
    "Masquer les fichiers en échec",
  "Tell me when each backup finishes":
    "Me prévenir à la fin de chaque sauvegarde",
  "Quit Velquin Backup":
    "Quitter Velquin Backup",
  "Quit Velquin Backup? Nothing is backed up until it starts again.":
    "Quitter Velquin Backup? Rien n'est sauvegardé tant qu'il n'est pas relancé.",
  "Velquin Backup has quit.":
    "Velquin Backup s'est arrêté.",
  "You can close this window.":
    "Vous pouvez fermer cette fenêtre.",
  "You can close this window — Velquin Backup keeps running in the background. To stop it, choose Quit Velquin Backup.":
    "Vous pouvez fermer cette fenêtre — Velquin Backup continue de fonctionner en arrière-plan. Pour l'arrêter, choisissez Quitter Velquin Backup.",
  "Start Velquin Backup again from your applications menu.":
    "Relancez Velquin Backup depuis le menu des applications.",
  "Not backed up yet — first backup on {date}":
    "Pas encore sauvegardé — première sauvegarde le {date}",
  "Your files aren't in your Velquin until then.":
    "Vos fichiers ne seront pas dans votre Velquin d'ici là.",
  "{n} uploaded so far":
    "{n} téléversés jusqu'ici",
  "{done} of {total} file":
    "{done} sur {total} fichier",
  "{done} of {total} files":
    "{done} sur {total} fichiers",
  "{done} of {total} {unit}":
    "{done} sur {total} {unit}",
  "less than a minute left":
    "moins d'une minute restante",
  "about {n} minute left":
    "environ {n} minute restante",
  "about {n} minutes left":
    "environ {n} minutes restantes",
  "about {n} hour left":
    "environ {n} heure restante",
  "about {n} hours left":
    "environ {n} heures restantes",
  "about {n} day left":
    "environ {n} jour restant",
  "about {n} days left":
    "environ {n} jours restants",
  "Waiting for the server…":
    "En attente du serveur…",
  "Stop":
    "Arrêter",
  "Stopping…":
    "Arrêt en cours…",
  "Pause backups":
    "Suspendre les sauvegardes",
  "For 1 hour":
    "Pendant 1 heure",
  "Until tomorrow":
    "Jusqu'à demain",
  "Until I resume them":
    "Jusqu'à ce que je les reprenne",
  "Resume backups":
    "Reprendre les sauvegardes",
  "Backups are paused":
    "Les sauvegardes sont suspendues",
  "Until {when}":
    "Jusqu'au {when}",
  "Until you resume them.":
    "Jusqu'à ce que vous les repreniez.",
  "The last backup was stopped":
    "La dernière sauvegarde a été arrêtée",
  "What it hadn't sent goes with the next backup.":
    "Ce qu'elle n'avait pas envoyé partira avec la prochaine sauvegarde.",
  "The restore was stopped. Files it hadn't finished were removed.":
    "La restauration a été arrêtée. Les fichiers qu'elle n'avait pas terminés ont été supprimés.",
  "{n} file is larger than this server allows and was left out.":
    "{n} fichier dépasse la taille permise par ce serveur et a été exclu.",
  "{n} files are larger than this server allows and were left out.":
    "{n} fichiers dépassent la taille permise par ce serveur et ont été exclus.",
  "Stoweld isn't active on this account. Add it to a storage plan on the website.":
    "Stoweld n'est pas activé sur ce compte. Ajoutez-le à un forfait de stockage sur le site Web.",
  "Enter your recovery key":
    "Entrez votre clé de récupération",
  "Your backups are encrypted so only you can read them.":
    "Vos sauvegardes sont chiffrées pour que vous seul puissiez les lire.",
  "This computer's saved key isn't valid any more, so type your recovery key again.":
    "La clé enregistrée sur cet ordinateur n'est plus valide; entrez de nouveau votre clé de récupération.",
  "Your account already has a recovery key — it was made the first time you set up Velquin Backup.":
    "Votre compte a déjà une clé de récupération — elle a été créée lors de votre première configuration de Velquin Backup.",
  "<b>Where to find it:</b> it was created on <b>{device}</b>. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Où la trouver :</b> elle a été créée sur <b>{device}</b>. Ouvrez Velquin Backup sur cet ordinateur et cliquez sur <b>Afficher ma clé de récupération</b> (ou consultez la copie enregistrée dans votre gestionnaire de mots de passe). Vous l'avez perdue? Sur le site Web de Velquin, ouvrez l'onglet Stoweld et choisissez <b>Clé de récupération perdue?</b>",
  "<b>Where to find it:</b> on the computer where you first set it up. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>Où la trouver :</b> sur l'ordinateur où vous l'avez configurée la première fois. Ouvrez Velquin Backup sur cet ordinateur et cliquez sur <b>Afficher ma clé de récupération</b> (ou consultez la copie enregistrée dans votre gestionnaire de mots de passe). Vous l'avez perdue? Sur le site Web de Velquin, ouvrez l'onglet Stoweld et choisissez <b>Clé de récupération perdue?</b>",
  "Recovery key":
    "Clé de récupération",
  "Unlock":
    "Déverrouiller",
  "Protect your backups":
    "Protégez vos sauvegardes",
  "Your files are encrypted on this computer before they're uploaded, so nobody — not even Velquin — can read them. You'll get a <b>recovery key</b> to keep safe.":
    "Vos fichiers sont chiffrés sur cet ordinateur avant d'être téléversés, donc personne — pas même Velquin — ne peut les lire. Vous recevrez une <b>clé de récupération</b> à conserver en lieu sûr.",
  "If you lose the key, your backups can't be opened by anyone. That's what makes them private.":
    "Si vous perdez la clé, personne ne pourra ouvrir vos sauvegardes. C'est ce qui les rend privées.",
  "Create my recovery key":
    "Créer ma clé de récupération",
  "Your recovery key isn't confirmed yet":
    "Votre clé de récupération n'est pas encore confirmée",
  "It was made on this computer. Keep a copy somewhere safe, then confirm it: nothing is backed up until you do.":
    "Elle a été créée sur cet ordinateur. Gardez-en une copie en lieu sûr, puis confirmez-la : rien n'est sauvegardé avant.",
  "Confirm your recovery key":
    "Confirmer votre clé de récupération",
  "Restore my files":
    "Restaurer mes fichiers",
  "Bring your backed-up files back, decrypted, into a folder you choose.":
    "Récupérez vos fichiers sauvegardés, déchiffrés, dans le dossier de votre choix.",
  "Restore…":
    "Restaurer…",
  "Restoring… {done} of {total}":
    "Restauration… {done} sur {total}",
  "No backups to restore yet.":
    "Aucune sauvegarde à restaurer pour l'instant.",
  "Restored {n} file into <b>{dest}</b>.":
    "{n} fichier restauré dans <b>{dest}</b>.",
  "Restored {n} files into <b>{dest}</b>.":
    "{n} fichiers restaurés dans <b>{dest}</b>.",
  "Restored {n} file where it was.":
    "{n} fichier restauré à son emplacement d'origine.",
  "Restored {n} files where they were.":
    "{n} fichiers restaurés à leur emplacement d'origine.",
  "One was already there as it was backed up and was left as it is.":
    "Un fichier était déjà là tel qu'il a été sauvegardé et a été laissé tel quel.",
  "{n} were already there as they were backed up and were left as they are.":
    "{n} fichiers étaient déjà là tels qu'ils ont été sauvegardés et ont été laissés tels quels.",
  "{n} couldn't be restored.":
    "Non restaurés : {n}.",
  "Folders":
    "Dossiers",
  "+ Add folder":
    "+ Ajouter un dossier",
  "No folders yet. Pick your Pictures or Documents folder to begin.":
    "Aucun dossier pour l'instant. Choisissez votre dossier Images ou Documents pour commencer.",
  "Back up now":
    "Sauvegarder maintenant",
  "Enter your recovery key first":
    "Entrez d'abord votre clé de récupération",
  "Enter your recovery key first.":
    "Entrez d'abord votre clé de récupération.",
  "Confirm your recovery key first":
    "Confirmez d'abord votre clé de récupération",
  "Confirm your recovery key first.":
    "Confirmez d'abord votre clé de récupération.",
  "Folder not found — is the drive connected?":
    "Dossier introuvable — le disque est-il branché?",
  "{files} · last backup: {last} · next: {next}":
    "{files} · dernière sauvegarde : {last} · prochaine : {next}",
  "{n} file backed up":
    "{n} fichier sauvegardé",
  "{n} files backed up":
    "{n} fichiers sauvegardés",
  "Every {n} days":
    "Tous les {n} jours",
  "How often to back up this folder":
    "Fréquence de sauvegarde de ce dossier",
  "Remove":
    "Retirer",
  "Leave out…":
    "Exclure…",
  "Leave out":
    "Exclure",
  "No rules yet: everything in this folder is backed up.":
    "Aucune règle pour l'instant : tout ce dossier est sauvegardé.",
  "Suggestions":
    "Suggestions",
  "Caches":
    "Caches",
  "Build output":
    "Fichiers de compilation",
  "Virtual machine images":
    "Images de machines virtuelles",
  "Trash":
    "Corbeille",
  "A rule, such as *.tmp or node_modules/":
    "Une règle, comme *.tmp ou node_modules/",
  "Add":
    "Ajouter",
  "Leave out folders marked as caches":
    "Exclure les dossiers marqués comme caches",
  "Leave out files larger than":
    "Exclure les fichiers de plus de",
  "Counting…":
    "Calcul en cours…",
  "This leaves out {n} file, {size}":
    "Ceci exclut {n} fichier, {size}",
  "This leaves out {n} files, {size}":
    "Ceci exclut {n} fichiers, {size}",
  "Save":
    "Enregistrer",
  "Left out by your rules: {files}, {folders}.":
    "Exclus par vos règles : {files}, {folders}.",
  "{n} folder":
    "{n} dossier",
  "{n} folders":
    "{n} dossiers",
  "Stop backing up this folder? Files already backed up stay in your Velquin.":
    "Arrêter la sauvegarde de ce dossier? Les fichiers déjà sauvegardés restent dans votre Velquin.",
  "Your account":
    "Votre compte",
  "Disconnect":
    "Déconnecter",
  "{used} of {total} used":
    "{used} sur {total} utilisés",
  "Start Velquin Backup when I sign in":
    "Lancer Velquin Backup à l'ouverture de ma session",
  "Shortcut on my desktop":
    "Raccourci sur mon bureau",
  "“Send to Velquin” in my file manager's right-click menu":
    "« Envoyer vers Velquin » dans le menu clic droit de mon gestionnaire de fichiers",
  "Network and power":
    "Réseau et alimentation",
  "Limit upload to":
    "Limiter l'envoi à",
  "Limit download to":
    "Limiter le téléchargement à",
  "MB/s":
    "Mo/s",
  "Don't back up on metered connections":
    "Ne pas sauvegarder sur les connexions limitées",
  "Don't back up on battery":
    "Ne pas sauvegarder sur batterie",
  "“Back up now” backs up anyway.":
    "« Sauvegarder maintenant » sauvegarde quand même.",
  "This connection is metered: backing up now may use up your data plan.":
    "Cette connexion est limitée : sauvegarder maintenant peut épuiser votre forfait de données.",
  "Show my recovery key":
    "Afficher ma clé de récupération",
  "No keyring is available: your recovery key is stored without protection on this computer.":
    "Aucun trousseau de clés n'est disponible : votre clé de récupération est enregistrée sans protection sur cet ordinateur.",
  "Install a keyring such as GNOME Keyring (package gnome-keyring) or KeePassXC with its Secret Service turned on, then restart Velquin Backup.":
    "Installez un trousseau de clés comme GNOME Keyring (paquet gnome-keyring) ou KeePassXC avec son Secret Service activé, puis redémarrez Velquin Backup.",
  "Disconnect this computer? Files already backed up stay in your Velquin. You'll need your recovery key to restore them or to back up again.":
    "Déconnecter cet ordinateur? Les fichiers déjà sauvegardés restent dans votre Velquin. Vous aurez besoin de votre clé de récupération pour les restaurer ou pour sauvegarder de nouveau.",
  "You can close this window — Velquin Backup keeps working from the system tray.":
    "Vous pouvez fermer cette fenêtre — Velquin Backup continue de fonctionner depuis la zone de notification.",
  "Close":
    "Fermer",
  "Your recovery key":
    "Votre clé de récupération",
  "This is the only way to open your backups if you lose this computer. <b>Velquin can't recover it for you</b> — keep a copy somewhere safe, like a password manager or a printed page. Anyone with it can open your backups, so keep it private.":
    "C'est le seul moyen d'ouvrir vos sauvegardes si vous perdez cet ordinateur. <b>Velquin ne peut pas la récupérer pour vous</b> — gardez-en une copie en lieu sûr, comme un gestionnaire de mots de passe ou une page imprimée. Quiconque la possède peut ouvrir vos sauvegardes; gardez-la donc privée.",
  "Copy":
    "Copier",
  "Copied":
    "Copié",
  "Save as a file":
    "Enregistrer dans un fichier",
  "Print":
    "Imprimer",
  "To be sure you have a copy, type the last part of your key (after the final dash)":
    "Pour vous assurer d'en avoir une copie, tapez la dernière partie de votre clé (après le dernier tiret)",
  "e.g. the last few characters":
    "p. ex. les derniers caractères",
  "Continue":
    "Continuer",
  "Velquin Stoweld recovery key":
    "Clé de récupération Velquin Stoweld",
  "Keep this somewhere safe. Without it, your backups can't be opened by anyone.":
    "Conservez-la en lieu sûr. Sans elle, personne ne peut ouvrir vos sauvegardes.",
  "Velquin Backup — recovery key":
    "Velquin Backup — clé de récupération",
  "Keep this page somewhere safe — a locked drawer or a safe. Don't leave it lying around.":
    "Rangez cette page en lieu sûr — un tiroir verrouillé ou un coffre-fort. Ne la laissez pas traîner.",
  "Anyone who has this key can open your backups. Don't photograph it or store it in an unprotected place.":
    "Quiconque possède cette clé peut ouvrir vos sauvegardes. Ne la photographiez pas et ne la conservez pas dans un endroit non protégé.",
  "If you lose it, nobody — not even Velquin — can open your backups.":
    "Si vous la perdez, personne — pas même Velquin — ne peut ouvrir vos sauvegardes.",
  "To use it: open Velquin Backup on a computer, choose “Enter your recovery key”, and type or paste the key above.":
    "Pour l'utiliser : ouvrez Velquin Backup sur un ordinateur, choisissez « Entrez votre clé de récupération », puis tapez ou collez la clé ci-dessus.",
  "Account: {name}":
    "Compte : {name}",
  "on {server}":
    "sur {server}",
  "Printed {date}":
    "Imprimé le {date}",
  "Choose a location":
    "Choisissez un emplacement",
  "Back":
    "Retour",
  "No folders inside.":
    "Aucun dossier à l'intérieur.",
  "Choose where to restore your files":
    "Choisissez où restaurer vos fichiers",
  "Choose a folder to back up":
    "Choisissez un dossier à sauvegarder",
  "Restore into this folder":
    "Restaurer dans ce dossier",
  "Back up this folder":
    "Sauvegarder ce dossier",
  "Choose what to restore…":
    "Choisir quoi restaurer…",
  "Choose this folder":
    "Choisir ce dossier",
  "New folder":
    "Nouveau dossier",
  "Name of the new folder":
    "Nom du nouveau dossier",
  "Make folder":
    "Créer le dossier",
  "Choose what to restore":
    "Choisir quoi restaurer",
  "Search your backups":
    "Rechercher dans vos sauvegardes",
  "Search by name or path":
    "Rechercher par nom ou chemin",
  "As it was on":
    "Tel qu'au",
  "Leave empty for the newest version of each file.":
    "Laissez vide pour la version la plus récente de chaque fichier.",
  "Choose a folder…":
    "Choisir un dossier…",
  "Restore into":
    "Restaurer dans",
  "A folder I choose":
    "Un dossier que je choisis",
  "Where they were":
    "À leur emplacement d'origine",
  "Files already there as they were backed up are left as they are; nothing is overwritten.":
    "Les fichiers déjà présents tels qu'ils ont été sauvegardés sont laissés tels quels; rien n'est écrasé.",
  "Not on this computer":
    "Pas sur cet ordinateur",
  "No folder chosen yet":
    "Aucun dossier choisi",
  "Restore the chosen files":
    "Restaurer les fichiers choisis",
  "Reading your backups…":
    "Lecture de vos sauvegardes…",
  "Reading your backups… {done} of {total}":
    "Lecture de vos sauvegardes… {done} sur {total}",
  "{n} backup couldn't be opened and isn't listed.":
    "{n} sauvegarde n'a pas pu être ouverte et n'est pas affichée.",
  "{n} backups couldn't be opened and aren't listed.":
    "{n} sauvegardes n'ont pas pu être ouvertes et ne sont pas affichées.",
  "Nothing matches that name.":
    "Rien ne correspond à ce nom.",
  "Only the first {n} matches are shown; type more of the name.":
    "Seuls les {n} premiers résultats sont affichés; tapez une plus grande partie du nom.",
  "{n} file":
    "{n} fichier",
  "{n} files":
    "{n} fichiers",
  "{n} version":
    "{n} version",
  "{n} versions":
    "{n} versions",
  "Version of {date}":
    "Version du {date}",
  "{n} byte":
    "{n} octet",
  "{n} bytes":
    "{n} octets",
  "KB":
    "ko",
  "{n} file chosen, {size}":
    "{n} fichier choisi, {size}",
  "{n} files chosen, {size}":
    "{n} fichiers choisis, {size}",
  "None of the chosen files had been backed up by that day.":
    "Aucun des fichiers choisis n'avait encore été sauvegardé à cette date.",
  "The chosen files need {need}, but only {free} is free in that folder.":
    "Les fichiers choisis occupent {need}, mais il ne reste que {free} de libre dans ce dossier.",
  "How often?":
    "À quelle fréquence?",
  "Back up this folder every":
    "Sauvegarder ce dossier tous les",
  "2 days":
    "2 jours",
  "5 days":
    "5 jours",
  "10 days":
    "10 jours",
  "15 days":
    "15 jours",
  "Start backing up":
    "Commencer la sauvegarde",
  "Cancel":
    "Annuler",
  "Can't reach the app":
    "Impossible de joindre l'application",
  "Reopen Velquin from your system tray.":
    "Rouvrez Velquin depuis la zone de notification.",
  "Can't reach your Velquin account right now. Backups go on once it answers again.":
    "Impossible de joindre votre compte Velquin pour le moment. Les sauvegardes reprendront dès qu'il répondra.",
  "Something went wrong":
    "Un problème est survenu",
  "velquin.example.com":
    "velquin.exemple.ca",
  "XXXXX-XXXXX-XXXXX-…":
    "XXXXX-XXXXX-XXXXX-…",
  "bad request":
    "requête invalide",
  "Can't open that folder.":
    "Impossible d'ouvrir ce dossier.",
  "Your backups haven't been read yet.":
    "Vos sauvegardes n'ont pas encore été lues.",
  "That folder isn't in your backups.":
    "Ce dossier ne fait pas partie de vos sauvegardes.",
  "That file isn't in your backups.":
    "Ce fichier ne fait pas partie de vos sauvegardes.",
  "Type a name for the new folder.":
    "Tapez un nom pour le nouveau dossier.",
  "That name can't be used for a folder.":
    "Ce nom ne peut pas servir pour un dossier.",
  "Something with that name is already there.":
    "Un élément porte déjà ce nom à cet endroit.",
  "Couldn't make that folder.":
    "Impossible de créer ce dossier.",
  "Connect your account first.":
    "Connectez d'abord votre compte.",
  "Create a recovery key first.":
    "Créez d'abord une clé de récupération.",
  "Enter your recovery key first — nothing is backed up until then.":
    "Entrez d'abord votre clé de récupération — rien n'est sauvegardé d'ici là.",
  "Pick how long to pause backups.":
    "Choisissez pendant combien de temps suspendre les sauvegardes.",
  "Backups are paused — resume them first.":
    "Les sauvegardes sont suspendues — reprenez-les d'abord.",
  "No recovery key on this computer.":
    "Aucune clé de récupération sur cet ordinateur.",
  "Pick how often to back up.":
    "Choisissez la fréquence de sauvegarde.",
  "That folder doesn't exist.":
    "Ce dossier n'existe pas.",
  "That folder is already being backed up.":
    "Ce dossier est déjà sauvegardé.",
  "That folder isn't being backed up.":
    "Ce dossier n'est pas sauvegardé.",
  "Type a rule, such as *.tmp or node_modules/.":
    "Tapez une règle, comme *.tmp ou node_modules/.",
  "A rule can't start with #: that makes it a comment. Write \\# for a name that starts with #.":
    "Une règle ne peut pas commencer par # : cela en fait un commentaire. Écrivez \\# pour un nom qui commence par #.",
  "Add a name after the !, such as !keep.tmp.":
    "Ajoutez un nom après le !, comme !keep.tmp.",
  "A rule needs a name, not only /.":
    "Une règle doit contenir un nom, pas seulement /.",
  "This rule opens a [ that it never closes.":
    "Cette règle ouvre un [ qu'elle ne ferme jamais.",
  "This rule ends with a \\ that escapes nothing.":
    "Cette règle se termine par un \\ qui n'échappe rien.",
  "A rule is one line.":
    "Une règle tient sur une seule ligne.",
  "Type the size in whole MB, or leave it empty for no limit.":
    "Tapez la taille en Mo entiers, ou laissez le champ vide pour aucune limite.",
  "That's a valid key, but not the one for this account.":
    "Cette clé est valide, mais ce n'est pas celle de ce compte.",
  "This recovery key does not belong to this account":
    "Cette clé de récupération n'appartient pas à ce compte",
  "This account doesn't have a recovery key yet — create one instead.":
    "Ce compte n'a pas encore de clé de récupération — créez-en une plutôt.",
  "This computer already has a recovery key.":
    "Cet ordinateur a déjà une clé de récupération.",
  "Waiting for your recovery key before backing anything up.":
    "En attente de votre clé de récupération avant toute sauvegarde.",
  "A limit can't be below zero.":
    "Une limite ne peut pas être inférieure à zéro.",
  "{n} file couldn't be backed up — see Recent backups":
    "{n} fichier n'a pas pu être sauvegardé — voir Sauvegardes récentes",
  "{n} files couldn't be backed up — see Recent backups":
    "{n} fichiers n'ont pas pu être sauvegardés — voir Sauvegardes récentes",
  "Your Velquin storage is full ({used} of {total} used). Make room on the website: {site}":
    "Votre stockage Velquin est plein ({used} sur {total} utilisés). Libérez de la place sur le site : {site}",
  "The folder {path} is missing or can't be read, so it isn't backed up.":
    "Le dossier {path} est introuvable ou illisible : il n'est pas sauvegardé.",
  "The recovery key on this computer can't be opened, so nothing is backed up. Open Velquin Backup to enter it again.":
    "La clé de récupération de cet ordinateur ne peut pas être ouverte : rien n'est sauvegardé. Ouvrez Velquin Backup pour la saisir à nouveau.",
  "No backup of {folder} for {n} days":
    "Aucune sauvegarde de {folder} depuis {n} jours",
  "Backup finished — {n} file backed up":
    "Sauvegarde terminée — {n} fichier sauvegardé",
  "Backup finished — {n} files backed up":
    "Sauvegarde terminée — {n} fichiers sauvegardés",
  "Waiting for an unmetered connection":
    "En attente d'une connexion non limitée",
  "Waiting for the computer to be plugged in":
    "En attente du branchement de l'ordinateur sur secteur",
  "this file wasn't encrypted with your recovery key":
    "ce fichier n'a pas été chiffré avec votre clé de récupération",
  "a backup is damaged or incomplete, so it was skipped":
    "une sauvegarde est endommagée ou incomplète; elle a donc été ignorée",
  "that doesn't look like a recovery key — check for a missing or mistyped character":
    "cela ne ressemble pas à une clé de récupération — vérifiez s'il manque un caractère ou s'il y a une faute de frappe",
  "that recovery key has a typo — check it against your saved copy":
    "cette clé de récupération contient une faute de frappe — comparez-la avec votre copie enregistrée",
  "this isn't an encrypted Velquin backup":
    "ceci n'est pas une sauvegarde Velquin chiffrée",
  "this account already has a recovery key — enter it instead of making a new one":
    "ce compte a déjà une clé de récupération — entrez-la au lieu d'en créer une nouvelle",
  "can't reach the server":
    "impossible de joindre le serveur",
  "can't reach that address":
    "impossible de joindre cette adresse",
  "that code isn't valid, or it was revoked":
    "ce code n'est pas valide ou il a été révoqué",
  "that address doesn't look like a Velquin server":
    "cette adresse ne semble pas être celle d'un serveur Velquin",
  "this computer was disconnected — reconnect it with a new device code":
    "cet ordinateur a été déconnecté — reconnectez-le avec un nouveau code d'appareil",
  "Stoweld isn't active on your account — add it to a storage plan on the website":
    "Stoweld n'est pas activé sur votre compte — ajoutez-le à un forfait de stockage sur le site Web",
  "your Velquin storage is full — free some space or get a bigger plan":
    "votre stockage Velquin est plein — libérez de l'espace ou choisissez un forfait plus grand",
  "Velquin storage isn't answering right now — it will try again soon":
    "Le stockage Velquin ne répond pas pour le moment — nouvel essai sous peu",
  "the key saved on this computer doesn't match your account any more":
    "la clé enregistrée sur cet ordinateur ne correspond plus à votre compte",
  "Choose a folder for each backed-up folder that isn't on this computer.":
    "Choisissez un dossier pour chaque dossier sauvegardé qui n'est pas sur cet ordinateur.",
  "unsafe path in backup":
    "chemin dangereux dans la sauvegarde",
  "empty path in backup":
    "chemin vide dans la sauvegarde",
});

// Tried in order when a text has no entry of its own; $1 keeps the captured text.
i18n.registerPatterns("fr", [
  ["^the server answered (\\d+) — is the address right\\?$",
   "le serveur a répondu $1 — l'adresse est-elle bonne?"],
  ["^the server answered (\\d+)$",
   "le serveur a répondu $1"],
  ["^the server refused a file \\(error (\\d+)\\)$",
   "le serveur a refusé un fichier (erreur $1)"],
  ["^Couldn't save your key: (.+)$",
   "Impossible d'enregistrer votre clé : $1"],
  ["^Couldn't save your settings: (.+)$",
   "Impossible d'enregistrer vos réglages : $1"],
  ["^Couldn't get your list of backups: (.+)$",
   "Impossible d'obtenir la liste de vos sauvegardes : $1"],
  ["^couldn't download a backup: (.+)$",
   "impossible de télécharger une sauvegarde : $1"],
]);
