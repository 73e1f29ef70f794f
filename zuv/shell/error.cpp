/*
 * Turns the kind of a shell error into a Chinese sentence for the user, with the detail set into
 * the text where the kind names a thing.
 */
#include "zuv/shell/error.hpp"

namespace zuv::shell {

std::string ShellError::message() const {
    switch (kind_) {
        case Kind::NoDisplay:
            return "打不开图形界面：" + detail_;
        case Kind::MissingPage:
            return "内嵌的页面文件里没有 " + detail_;
        case Kind::BadPage:
            return "内嵌的页面文件 " + detail_ + " 解不开";
        case Kind::Closed:
            return "界面外壳已经退出";
        case Kind::NoWindow:
            return "没有叫 " + detail_ + " 的窗口";
        case Kind::BadPayload:
            return "事件 " + detail_ + " 的内容不是合法的 JSON";
        case Kind::PoolStopped:
            return "后台任务池已经停了";
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return "界面外壳出错";
}

}  // namespace zuv::shell
