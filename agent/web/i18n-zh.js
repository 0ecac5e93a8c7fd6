// Simplified Chinese texts of the control page, keyed by the English text.
// Same keys in the same order in every language file (see i18n-keys.json);
// "Velquin", "Stoweld" and "Velquin Backup" stay as they are.
i18n.register("zh", {
  "Paste the device code shown on the website.":
    "粘贴网站上显示的设备代码。",
  "Server: {server}":
    "服务器：{server}",
  "Use another server":
    "使用其他服务器",
  "First backup":
    "首次备份",
  "Start now":
    "立即开始",
  "Wait — first backup in {n} days":
    "等待——{n} 天后首次备份",
  "GB":
    "GB",
  "MB":
    "MB",
  "kB":
    "kB",
  "not yet":
    "还没有",
  "just now":
    "刚刚",
  "{n} min ago":
    "{n} 分钟前",
  "{n} h ago":
    "{n} 小时前",
  "{n} days ago":
    "{n} 天前",
  "soon":
    "即将",
  "today":
    "今天",
  "tomorrow":
    "明天",
  "in {n} days":
    "{n} 天后",
  "Connect your Velquin account":
    "连接你的 Velquin 账户",
  "This app backs up folders from your computer to your private Velquin storage, automatically.":
    "此应用会自动将你电脑上的文件夹备份到你的 Velquin 私人存储空间。",
  "On the Velquin website, open the <b>Stoweld</b> tab and click <b>+ Add a computer</b>.":
    "在 Velquin 网站上打开 <b>Stoweld</b> 标签页，然后点击 <b>+ 添加电脑</b>。",
  "Copy the code it shows you (it's shown only once) and paste it here. If you lose it, just add the computer again to get a new one.":
    "复制显示的代码（只显示一次）并粘贴到这里。如果弄丢了，只需重新添加这台电脑即可获得新代码。",
  "Velquin address":
    "Velquin 地址",
  "Device code":
    "设备代码",
  "Paste your code":
    "粘贴你的代码",
  "Connect":
    "连接",
  "Checking…":
    "正在检查…",
  "Stoweld is a premium add-on. Your files stay private — they can never be shared.":
    "Stoweld 是高级附加功能。你的文件始终保持私密——永远无法被共享。",
  "Velquin Backup":
    "Velquin Backup",
  "Automatic, encrypted folder backup":
    "自动加密的文件夹备份",
  "Waiting for your recovery key":
    "正在等待你的恢复密钥",
  "Nothing is backed up until your files can be protected.":
    "在你的文件能够得到保护之前，不会备份任何内容。",
  "Backing up…":
    "正在备份…",
  "Getting ready":
    "正在准备",
  "Some files couldn't be backed up":
    "部分文件未能备份",
  "The Velquin server can't be reached. Check your internet connection.":
    "无法连接 Velquin 服务器。请检查你的网络连接。",
  "The connection to the Velquin server timed out.":
    "连接 Velquin 服务器超时。",
  "The server's certificate isn't trusted, so nothing was sent.":
    "服务器的证书不受信任，因此没有发送任何内容。",
  "The server answered with an error ({code}).":
    "服务器返回了错误（{code}）。",
  "Your Velquin storage is full.":
    "你的 Velquin 存储空间已满。",
  "Stoweld isn't active on your account.":
    "你的账户未启用 Stoweld。",
  "This computer was disconnected from your account.":
    "这台电脑已与你的账户断开连接。",
  "A file couldn't be read: {path}":
    "无法读取文件：{path}",
  "Details":
    "详细信息",
  "Ready":
    "就绪",
  "Add a folder to start backing up.":
    "添加文件夹即可开始备份。",
  "Everything is backed up":
    "全部已备份",
  "Last backup: {when}":
    "上次备份：{when}",
  "Last backup {when} — {outcome}":
    "上次备份 {when} — {outcome}",
  "today {time}":
    "今天 {time}",
  "all files backed up":
    "所有文件均已备份",
  "all files restored":
    "所有文件均已恢复",
  "{n} file failed":
    "{n} 个文件失败",
  "{n} files failed":
    "{n} 个文件失败",
  "couldn't run":
    "未能运行",
  "stopped":
    "已停止",
  "Recent backups":
    "最近的备份",
  "No backups yet.":
    "还没有备份。",
  "Backup":
    "备份",
  "Restore":
    "恢复",
  "{up} uploaded, {same} unchanged, {failed} failed":
    "已上传 {up} 个，未更改 {same} 个，失败 {failed} 个",
  "{done} restored, {failed} failed":
    "已恢复 {done} 个，失败 {failed} 个",
  "Show failed files":
    "显示失败的文件",
  "Hide failed files":
    "隐藏失败的文件",
  "Tell me when each backup finishes":
    "每次备份完成时通知我",
  "Quit Velquin Backup":
    "退出 Velquin Backup",
  "Quit Velquin Backup? Nothing is backed up until it starts again.":
    "退出 Velquin Backup？在它再次启动之前不会备份任何内容。",
  "Velquin Backup has quit.":
    "Velquin Backup 已退出。",
  "You can close this window.":
    "你可以关闭此窗口。",
  "You can close this window — Velquin Backup keeps running in the background. To stop it, choose Quit Velquin Backup.":
    "你可以关闭此窗口——Velquin Backup 会在后台继续运行。要停止它，请选择“退出 Velquin Backup”。",
  "Start Velquin Backup again from your applications menu.":
    "请从应用程序菜单重新启动 Velquin Backup。",
  "Not backed up yet — first backup on {date}":
    "尚未备份——首次备份：{date}",
  "Your files aren't in your Velquin until then.":
    "在此之前，你的文件还不在你的 Velquin 中。",
  "{n} uploaded so far":
    "已上传 {n} 个",
  "{done} of {total} file":
    "{done}/{total} 个文件",
  "{done} of {total} files":
    "{done}/{total} 个文件",
  "{done} of {total} {unit}":
    "{done}/{total} {unit}",
  "less than a minute left":
    "剩余不到 1 分钟",
  "about {n} minute left":
    "大约还剩 {n} 分钟",
  "about {n} minutes left":
    "大约还剩 {n} 分钟",
  "about {n} hour left":
    "大约还剩 {n} 小时",
  "about {n} hours left":
    "大约还剩 {n} 小时",
  "about {n} day left":
    "大约还剩 {n} 天",
  "about {n} days left":
    "大约还剩 {n} 天",
  "Waiting for the server…":
    "正在等待服务器…",
  "Stop":
    "停止",
  "Stopping…":
    "正在停止…",
  "Pause backups":
    "暂停备份",
  "For 1 hour":
    "暂停 1 小时",
  "Until tomorrow":
    "直到明天",
  "Until I resume them":
    "直到我恢复备份",
  "Resume backups":
    "恢复备份",
  "Backups are paused":
    "备份已暂停",
  "Until {when}":
    "直到 {when}",
  "Until you resume them.":
    "直到您恢复备份。",
  "The last backup was stopped":
    "上次备份已停止",
  "What it hadn't sent goes with the next backup.":
    "尚未发送的文件将在下次备份时发送。",
  "The restore was stopped. Files it hadn't finished were removed.":
    "恢复已停止，未完成的文件已删除。",
  "{n} file is larger than this server allows and was left out.":
    "{n} 个文件超过此服务器允许的大小，已跳过。",
  "{n} files are larger than this server allows and were left out.":
    "{n} 个文件超过此服务器允许的大小，已跳过。",
  "Stoweld isn't active on this account. Add it to a storage plan on the website.":
    "此账户未启用 Stoweld。请在网站上将其添加到存储套餐中。",
  "Enter your recovery key":
    "输入你的恢复密钥",
  "Your backups are encrypted so only you can read them.":
    "你的备份已加密，只有你能读取。",
  "This computer's saved key isn't valid any more, so type your recovery key again.":
    "这台电脑上保存的密钥已失效，请重新输入你的恢复密钥。",
  "Your account already has a recovery key — it was made the first time you set up Velquin Backup.":
    "你的账户已经有恢复密钥——它是在你首次设置 Velquin Backup 时生成的。",
  "<b>Where to find it:</b> it was created on <b>{device}</b>. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>在哪里找到：</b>它是在 <b>{device}</b> 上创建的。在那台电脑上打开 Velquin Backup，点击<b>显示我的恢复密钥</b>（或查看你保存在密码管理器中的副本）。弄丢了？在 Velquin 网站上打开 Stoweld 标签页，选择<b>忘记恢复密钥？</b>",
  "<b>Where to find it:</b> on the computer where you first set it up. Open Velquin Backup there and click <b>Show my recovery key</b> (or check the copy you saved in a password manager). Lost it? On the Velquin website, open the Stoweld tab and choose <b>Lost your recovery key?</b>":
    "<b>在哪里找到：</b>在你最初设置的那台电脑上。在那台电脑上打开 Velquin Backup，点击<b>显示我的恢复密钥</b>（或查看你保存在密码管理器中的副本）。弄丢了？在 Velquin 网站上打开 Stoweld 标签页，选择<b>忘记恢复密钥？</b>",
  "Recovery key":
    "恢复密钥",
  "Unlock":
    "解锁",
  "Protect your backups":
    "保护你的备份",
  "Your files are encrypted on this computer before they're uploaded, so nobody — not even Velquin — can read them. You'll get a <b>recovery key</b> to keep safe.":
    "你的文件在上传前会在这台电脑上加密，因此任何人——包括 Velquin——都无法读取。你将获得一个需要妥善保管的<b>恢复密钥</b>。",
  "If you lose the key, your backups can't be opened by anyone. That's what makes them private.":
    "如果丢失密钥，任何人都无法打开你的备份。正因如此，它们才是私密的。",
  "Create my recovery key":
    "创建我的恢复密钥",
  "Your recovery key isn't confirmed yet":
    "你的恢复密钥尚未确认",
  "It was made on this computer. Keep a copy somewhere safe, then confirm it: nothing is backed up until you do.":
    "它是在这台电脑上创建的。请把副本保存在安全的地方，然后确认：确认之前不会备份任何内容。",
  "Confirm your recovery key":
    "确认你的恢复密钥",
  "Restore my files":
    "恢复我的文件",
  "Bring your backed-up files back, decrypted, into a folder you choose.":
    "将已备份的文件解密后恢复到你选择的文件夹中。",
  "Restore…":
    "恢复…",
  "Restoring… {done} of {total}":
    "正在恢复… {done}/{total}",
  "No backups to restore yet.":
    "暂无可恢复的备份。",
  "Restored {n} file into <b>{dest}</b>.":
    "已将 {n} 个文件恢复到 <b>{dest}</b>。",
  "Restored {n} files into <b>{dest}</b>.":
    "已将 {n} 个文件恢复到 <b>{dest}</b>。",
  "Restored {n} file where it was.":
    "已将 {n} 个文件恢复到原来的位置。",
  "Restored {n} files where they were.":
    "已将 {n} 个文件恢复到原来的位置。",
  "One was already there as it was backed up and was left as it is.":
    "有 1 个文件已与备份时一致，保持不变。",
  "{n} were already there as they were backed up and were left as they are.":
    "有 {n} 个文件已与备份时一致，保持不变。",
  "{n} couldn't be restored.":
    "{n} 个无法恢复。",
  "Folders":
    "文件夹",
  "+ Add folder":
    "+ 添加文件夹",
  "No folders yet. Pick your Pictures or Documents folder to begin.":
    "还没有文件夹。选择“图片”或“文档”文件夹开始吧。",
  "Back up now":
    "立即备份",
  "Enter your recovery key first":
    "请先输入你的恢复密钥",
  "Enter your recovery key first.":
    "请先输入你的恢复密钥。",
  "Confirm your recovery key first":
    "请先确认你的恢复密钥",
  "Confirm your recovery key first.":
    "请先确认你的恢复密钥。",
  "Folder not found — is the drive connected?":
    "找不到文件夹——驱动器是否已连接？",
  "{files} · last backup: {last} · next: {next}":
    "{files} · 上次备份：{last} · 下次：{next}",
  "{n} file backed up":
    "已备份 {n} 个文件",
  "{n} files backed up":
    "已备份 {n} 个文件",
  "Every {n} days":
    "每 {n} 天",
  "How often to back up this folder":
    "此文件夹的备份频率",
  "Remove":
    "移除",
  "Leave out…":
    "排除…",
  "Leave out":
    "排除",
  "No rules yet: everything in this folder is backed up.":
    "还没有规则：此文件夹中的所有内容都会备份。",
  "Suggestions":
    "建议",
  "Caches":
    "缓存",
  "Build output":
    "构建输出",
  "Virtual machine images":
    "虚拟机镜像",
  "Trash":
    "回收站",
  "A rule, such as *.tmp or node_modules/":
    "一条规则，例如 *.tmp 或 node_modules/",
  "Add":
    "添加",
  "Leave out folders marked as caches":
    "排除标记为缓存的文件夹",
  "Leave out files larger than":
    "排除大于以下大小的文件",
  "Counting…":
    "正在统计…",
  "This leaves out {n} file, {size}":
    "这将排除 {n} 个文件，{size}",
  "This leaves out {n} files, {size}":
    "这将排除 {n} 个文件，{size}",
  "Save":
    "保存",
  "Left out by your rules: {files}, {folders}.":
    "按你的规则排除：{files}，{folders}。",
  "{n} folder":
    "{n} 个文件夹",
  "{n} folders":
    "{n} 个文件夹",
  "Stop backing up this folder? Files already backed up stay in your Velquin.":
    "停止备份此文件夹？已备份的文件会保留在你的 Velquin 中。",
  "Your account":
    "你的账户",
  "Disconnect":
    "断开连接",
  "{used} of {total} used":
    "已用 {used}，共 {total}",
  "Start Velquin Backup when I sign in":
    "登录时启动 Velquin Backup",
  "Shortcut on my desktop":
    "在桌面上创建快捷方式",
  "“Send to Velquin” in my file manager's right-click menu":
    "在文件管理器右键菜单中显示“发送到 Velquin”",
  "Network and power":
    "网络和电源",
  "Limit upload to":
    "上传限制为",
  "Limit download to":
    "下载限制为",
  "MB/s":
    "MB/秒",
  "Don't back up on metered connections":
    "不在按流量计费的连接上备份",
  "Don't back up on battery":
    "使用电池时不备份",
  "“Back up now” backs up anyway.":
    "“立即备份”仍会备份。",
  "This connection is metered: backing up now may use up your data plan.":
    "此连接按流量计费：现在备份可能会用完你的流量套餐。",
  "Show my recovery key":
    "显示我的恢复密钥",
  "No keyring is available: your recovery key is stored without protection on this computer.":
    "没有可用的密钥环：你的恢复密钥以未受保护的方式存储在这台电脑上。",
  "Install a keyring such as GNOME Keyring (package gnome-keyring) or KeePassXC with its Secret Service turned on, then restart Velquin Backup.":
    "请安装密钥环，例如 GNOME Keyring（软件包 gnome-keyring），或开启了 Secret Service 的 KeePassXC，然后重新启动 Velquin Backup。",
  "Disconnect this computer? Files already backed up stay in your Velquin. You'll need your recovery key to restore them or to back up again.":
    "断开这台电脑的连接？已备份的文件会保留在你的 Velquin 中。你需要恢复密钥才能恢复这些文件或重新开始备份。",
  "You can close this window — Velquin Backup keeps working from the system tray.":
    "你可以关闭此窗口——Velquin Backup 会在系统托盘中继续运行。",
  "Close":
    "关闭",
  "Your recovery key":
    "你的恢复密钥",
  "This is the only way to open your backups if you lose this computer. <b>Velquin can't recover it for you</b> — keep a copy somewhere safe, like a password manager or a printed page. Anyone with it can open your backups, so keep it private.":
    "如果丢失这台电脑，这是打开备份的唯一方式。<b>Velquin 无法为你找回它</b>——请将副本保存在安全的地方，例如密码管理器或打印出来的纸张。任何拿到它的人都能打开你的备份，所以请妥善保密。",
  "Copy":
    "复制",
  "Copied":
    "已复制",
  "Save as a file":
    "保存为文件",
  "Print":
    "打印",
  "To be sure you have a copy, type the last part of your key (after the final dash)":
    "为确认你已保存副本，请输入密钥的最后一段（最后一个短横线之后的部分）",
  "e.g. the last few characters":
    "例如最后几个字符",
  "Continue":
    "继续",
  "Velquin Stoweld recovery key":
    "Velquin Stoweld 恢复密钥",
  "Keep this somewhere safe. Without it, your backups can't be opened by anyone.":
    "请将其保存在安全的地方。没有它，任何人都无法打开你的备份。",
  "Velquin Backup — recovery key":
    "Velquin Backup——恢复密钥",
  "Keep this page somewhere safe — a locked drawer or a safe. Don't leave it lying around.":
    "请将此页保存在安全的地方——上锁的抽屉或保险箱。不要随处乱放。",
  "Anyone who has this key can open your backups. Don't photograph it or store it in an unprotected place.":
    "任何拥有此密钥的人都能打开你的备份。不要拍照，也不要存放在不受保护的地方。",
  "If you lose it, nobody — not even Velquin — can open your backups.":
    "如果丢失，任何人——包括 Velquin——都无法打开你的备份。",
  "To use it: open Velquin Backup on a computer, choose “Enter your recovery key”, and type or paste the key above.":
    "使用方法：在电脑上打开 Velquin Backup，选择“输入你的恢复密钥”，然后输入或粘贴上面的密钥。",
  "Account: {name}":
    "账户：{name}",
  "on {server}":
    "位于 {server}",
  "Printed {date}":
    "打印于 {date}",
  "Choose a location":
    "选择位置",
  "Back":
    "返回",
  "No folders inside.":
    "里面没有文件夹。",
  "Choose where to restore your files":
    "选择恢复文件的位置",
  "Choose a folder to back up":
    "选择要备份的文件夹",
  "Restore into this folder":
    "恢复到此文件夹",
  "Back up this folder":
    "备份此文件夹",
  "Choose what to restore…":
    "选择要恢复的内容…",
  "Choose this folder":
    "选择此文件夹",
  "New folder":
    "新建文件夹",
  "Name of the new folder":
    "新文件夹的名称",
  "Make folder":
    "创建文件夹",
  "Choose what to restore":
    "选择要恢复的内容",
  "Search your backups":
    "搜索你的备份",
  "Search by name or path":
    "按名称或路径搜索",
  "As it was on":
    "恢复到此日期的状态",
  "Leave empty for the newest version of each file.":
    "留空则恢复每个文件的最新版本。",
  "Choose a folder…":
    "选择文件夹…",
  "Restore into":
    "恢复到",
  "A folder I choose":
    "我选择的文件夹",
  "Where they were":
    "原来的位置",
  "Files already there as they were backed up are left as they are; nothing is overwritten.":
    "已存在且与备份时一致的文件保持不变；不会覆盖任何文件。",
  "Not on this computer":
    "不在这台电脑上",
  "No folder chosen yet":
    "尚未选择文件夹",
  "Restore the chosen files":
    "恢复所选文件",
  "Reading your backups…":
    "正在读取你的备份…",
  "Reading your backups… {done} of {total}":
    "正在读取你的备份… {done} / {total}",
  "{n} backup couldn't be opened and isn't listed.":
    "有 {n} 个备份无法打开，未列出。",
  "{n} backups couldn't be opened and aren't listed.":
    "有 {n} 个备份无法打开，未列出。",
  "Nothing matches that name.":
    "没有与该名称匹配的内容。",
  "Only the first {n} matches are shown; type more of the name.":
    "仅显示前 {n} 个结果；请输入更完整的名称。",
  "{n} file":
    "{n} 个文件",
  "{n} files":
    "{n} 个文件",
  "{n} version":
    "{n} 个版本",
  "{n} versions":
    "{n} 个版本",
  "Version of {date}":
    "{date} 的版本",
  "{n} byte":
    "{n} 字节",
  "{n} bytes":
    "{n} 字节",
  "KB":
    "KB",
  "{n} file chosen, {size}":
    "已选择 {n} 个文件，{size}",
  "{n} files chosen, {size}":
    "已选择 {n} 个文件，{size}",
  "None of the chosen files had been backed up by that day.":
    "所选文件在该日期之前都还没有备份。",
  "The chosen files need {need}, but only {free} is free in that folder.":
    "所选文件需要 {need}，但该文件夹只有 {free} 可用空间。",
  "How often?":
    "多久备份一次？",
  "Back up this folder every":
    "备份此文件夹的间隔",
  "2 days":
    "2 天",
  "5 days":
    "5 天",
  "10 days":
    "10 天",
  "15 days":
    "15 天",
  "Start backing up":
    "开始备份",
  "Cancel":
    "取消",
  "Can't reach the app":
    "无法连接到应用",
  "Reopen Velquin from your system tray.":
    "请从系统托盘重新打开 Velquin。",
  "Can't reach your Velquin account right now. Backups go on once it answers again.":
    "暂时无法连接到你的 Velquin 账户。它恢复响应后，备份会继续进行。",
  "Something went wrong":
    "出了点问题",
  "velquin.example.com":
    "velquin.example.cn",
  "XXXXX-XXXXX-XXXXX-…":
    "XXXXX-XXXXX-XXXXX-…",
  "bad request":
    "请求无效",
  "Can't open that folder.":
    "无法打开该文件夹。",
  "Your backups haven't been read yet.":
    "尚未读取你的备份。",
  "That folder isn't in your backups.":
    "你的备份中没有该文件夹。",
  "That file isn't in your backups.":
    "你的备份中没有该文件。",
  "Type a name for the new folder.":
    "请输入新文件夹的名称。",
  "That name can't be used for a folder.":
    "该名称不能用作文件夹名。",
  "Something with that name is already there.":
    "此处已有同名的项目。",
  "Couldn't make that folder.":
    "无法创建该文件夹。",
  "Connect your account first.":
    "请先连接你的账户。",
  "Create a recovery key first.":
    "请先创建恢复密钥。",
  "Enter your recovery key first — nothing is backed up until then.":
    "请先输入你的恢复密钥——在此之前不会备份任何内容。",
  "Pick how long to pause backups.":
    "请选择暂停备份的时长。",
  "Backups are paused — resume them first.":
    "备份已暂停——请先恢复备份。",
  "No recovery key on this computer.":
    "这台电脑上没有恢复密钥。",
  "Pick how often to back up.":
    "请选择备份频率。",
  "That folder doesn't exist.":
    "该文件夹不存在。",
  "That folder is already being backed up.":
    "该文件夹已在备份中。",
  "That folder isn't being backed up.":
    "该文件夹未在备份中。",
  "Type a rule, such as *.tmp or node_modules/.":
    "请输入一条规则，例如 *.tmp 或 node_modules/。",
  "A rule can't start with #: that makes it a comment. Write \\# for a name that starts with #.":
    "规则不能以 # 开头：那样会成为注释。如果名称以 # 开头，请写成 \\#。",
  "Add a name after the !, such as !keep.tmp.":
    "请在 ! 后面加上名称，例如 !keep.tmp。",
  "A rule needs a name, not only /.":
    "规则需要一个名称，不能只有 /。",
  "This rule opens a [ that it never closes.":
    "此规则打开了一个 [，但从未关闭。",
  "This rule ends with a \\ that escapes nothing.":
    "此规则以一个不转义任何内容的 \\ 结尾。",
  "A rule is one line.":
    "一条规则只能占一行。",
  "Type the size in whole MB, or leave it empty for no limit.":
    "请以整数 MB 输入大小，或留空表示不限制。",
  "That's a valid key, but not the one for this account.":
    "这是有效的密钥，但不属于此账户。",
  "This recovery key does not belong to this account":
    "此恢复密钥不属于此账户",
  "This account doesn't have a recovery key yet — create one instead.":
    "此账户还没有恢复密钥——请改为创建一个。",
  "This computer already has a recovery key.":
    "这台电脑已有恢复密钥。",
  "Waiting for your recovery key before backing anything up.":
    "正在等待你的恢复密钥，之后才会开始备份。",
  "A limit can't be below zero.":
    "限制不能小于零。",
  "{n} file couldn't be backed up — see Recent backups":
    "{n} 个文件无法备份 — 请查看“最近的备份”",
  "{n} files couldn't be backed up — see Recent backups":
    "{n} 个文件无法备份 — 请查看“最近的备份”",
  "Your Velquin storage is full ({used} of {total} used). Make room on the website: {site}":
    "你的 Velquin 存储空间已满（已用 {used}，共 {total}）。请在网站上腾出空间：{site}",
  "The folder {path} is missing or can't be read, so it isn't backed up.":
    "文件夹 {path} 不存在或无法读取，因此未被备份。",
  "The recovery key on this computer can't be opened, so nothing is backed up. Open Velquin Backup to enter it again.":
    "无法打开此电脑上的恢复密钥，因此不会备份任何内容。请打开 Velquin Backup 重新输入。",
  "No backup of {folder} for {n} days":
    "{folder} 已有 {n} 天未备份",
  "Backup finished — {n} file backed up":
    "备份完成 — 已备份 {n} 个文件",
  "Backup finished — {n} files backed up":
    "备份完成 — 已备份 {n} 个文件",
  "Waiting for an unmetered connection":
    "正在等待不按流量计费的连接",
  "Waiting for the computer to be plugged in":
    "正在等待电脑接通电源",
  "this file wasn't encrypted with your recovery key":
    "此文件不是用你的恢复密钥加密的",
  "a backup is damaged or incomplete, so it was skipped":
    "某个备份已损坏或不完整，因此已跳过",
  "that doesn't look like a recovery key — check for a missing or mistyped character":
    "这看起来不像恢复密钥——请检查是否缺少字符或输错了字符",
  "that recovery key has a typo — check it against your saved copy":
    "该恢复密钥有输入错误——请与你保存的副本核对",
  "this isn't an encrypted Velquin backup":
    "这不是加密的 Velquin 备份",
  "this account already has a recovery key — enter it instead of making a new one":
    "此账户已有恢复密钥——请输入它，而不是新建一个",
  "can't reach the server":
    "无法连接到服务器",
  "can't reach that address":
    "无法连接到该地址",
  "that code isn't valid, or it was revoked":
    "该代码无效或已被撤销",
  "that address doesn't look like a Velquin server":
    "该地址看起来不像 Velquin 服务器",
  "this computer was disconnected — reconnect it with a new device code":
    "这台电脑已断开连接——请使用新的设备代码重新连接",
  "Stoweld isn't active on your account — add it to a storage plan on the website":
    "你的账户未启用 Stoweld——请在网站上将其添加到存储套餐中",
  "your Velquin storage is full — free some space or get a bigger plan":
    "你的 Velquin 存储空间已满——请释放空间或升级到更大的套餐",
  "Velquin storage isn't answering right now — it will try again soon":
    "Velquin 存储暂时没有响应——稍后会自动重试",
  "the key saved on this computer doesn't match your account any more":
    "这台电脑上保存的密钥与你的账户不再匹配",
  "Choose a folder for each backed-up folder that isn't on this computer.":
    "请为每个不在这台电脑上的已备份文件夹选择一个文件夹。",
  "unsafe path in backup":
    "备份中存在不安全的路径",
  "empty path in backup":
    "备份中的路径为空",
});

// Tried in order when a text has no entry of its own; $1 keeps the captured text.
i18n.registerPatterns("zh", [
  ["^the server answered (\\d+) — is the address right\\?$",
   "服务器返回了 $1——地址是否正确？"],
  ["^the server answered (\\d+)$",
   "服务器返回了 $1"],
  ["^the server refused a file \\(error (\\d+)\\)$",
   "服务器拒绝了一个文件（错误 $1）"],
  ["^Couldn't save your key: (.+)$",
   "无法保存你的密钥：$1"],
  ["^Couldn't save your settings: (.+)$",
   "无法保存你的设置：$1"],
  ["^Couldn't get your list of backups: (.+)$",
   "无法获取你的备份列表：$1"],
  ["^couldn't download a backup: (.+)$",
   "无法下载备份：$1"],
]);
